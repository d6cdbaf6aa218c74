#pragma once

#include "core/messages/CollectionMode.h"
#include "core/support/Date.h"

#include <QMetaType>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <optional>

namespace vuvo {

// The outcome of one scan, successful or not, as the menu's history lists it. A plain value: the
// history and the menu tell summaries apart by `id`.
struct ScanSummary {
    QUuid id;
    tern::Date startedAt{};
    tern::Date finishedAt{};
    // Message rows the collector processed.
    std::int64_t scanned = 0;
    // Records the collector produced, uploaded or not.
    std::int64_t collected = 0;
    std::int64_t skippedOutOfScope = 0;
    std::int64_t skippedUndecodable = 0;
    std::int64_t skippedNotUserContent = 0;
    // Records in batches the backend acknowledged.
    std::int64_t uploaded = 0;
    // The stored row-id watermark when the summary was made.
    std::int64_t watermark = 0;
    tern::CollectionMode mode = tern::CollectionMode::metadataOnly;
    // Absent after a clean scan; otherwise the failure text.
    std::optional<QString> error;
    // The scan stopped because the backend refused uploads behind the card wall.
    bool cardRequired = false;
    // The scan read nothing because its source was not ready (an iPhone backup still being
    // written); `error` says so. Not a failure: it counts for no back-off, and the next scan comes
    // soon.
    bool transient = false;

    // A fresh random identifier.
    static QUuid newIdentifier();

    // A scan that was skipped before it began: every count 0, `at` as start and finish, the
    // metadata-only mode and `message` as the error.
    static ScanSummary skipped(QString message, tern::Date at, std::int64_t watermark);

    bool operator==(const ScanSummary&) const = default;
};

} // namespace vuvo

Q_DECLARE_METATYPE(vuvo::ScanSummary)
