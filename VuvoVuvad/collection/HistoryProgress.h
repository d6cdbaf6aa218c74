#pragma once

#include <QMetaType>
#include <QString>
#include <chrono>
#include <optional>

namespace vuvo {

// How far the first walk through the message history has got, as the panel and the status
// command show it. A plain value; HistoryEstimate makes it.
struct HistoryProgress {
    // Share of the walk's row-id span already read, from 0 up to (not including) 1.
    double fraction = 0;
    // About how long the rest takes at the pace of the last minutes; none before a pace is
    // known, while the walk is not moving, or when it has not moved for a while.
    std::optional<std::chrono::seconds> remaining;
    // The sentence to show: "Reading your message history: 41% — about 2 h left".
    QString text;

    bool operator==(const HistoryProgress&) const = default;
};

} // namespace vuvo

Q_DECLARE_METATYPE(vuvo::HistoryProgress)
