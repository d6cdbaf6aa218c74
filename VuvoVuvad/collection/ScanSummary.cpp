#include "VuvoVuvad/collection/ScanSummary.h"

namespace vuvo {

QUuid ScanSummary::newIdentifier() {
    return QUuid::createUuid();
}

ScanSummary ScanSummary::skipped(QString message, tern::Date at, std::int64_t watermark) {
    ScanSummary summary;
    summary.id = newIdentifier();
    summary.startedAt = at;
    summary.finishedAt = at;
    summary.watermark = watermark;
    summary.mode = tern::CollectionMode::metadataOnly;
    summary.error = std::move(message);
    summary.cardRequired = false;
    return summary;
}

} // namespace vuvo
