#pragma once

#include "VuvoVuvad/collection/HistoryProgress.h"
#include "VuvoVuvad/collection/MessageRowRange.h"
#include "VuvoVuvad/runtime/Clock.h"

#include <QLocale>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Turns where the history walk stands into a share done and an estimate of the time left. Pure
// functions over values, so that every case is a row of a table.
//
// The share is measured in row ids, not in messages: the walk covers the span from the database's
// lowest row id up to the newest row it found when it began, and counting the rows still below the
// cursor would mean reading them. Where a database has large gaps in its row ids (messages deleted
// in bulk, a merge of two histories), the share moves unevenly across a gap, and the time left,
// measured in the same row ids, jumps with it.
//
// The pace is wall time per row id over the last minutes on the monotonic clock, the pauses
// between batches, the uploads and their retries included; older samples fall out of the window,
// so a change of pace shows within it.
namespace vuvo::HistoryEstimate {

// The cursor of the walk at one moment of the monotonic clock: every row at or above it is read.
struct Sample {
    Clock::Duration at{};
    std::int64_t cursor = 0;
    bool operator==(const Sample&) const = default;
};

// How far back the pace is measured.
inline constexpr std::chrono::minutes window{10};
// Without a batch for this long the walk is taken as stuck (an upload retried over and over, a
// server that does not answer), and no time is given.
inline constexpr std::chrono::minutes stallAfter{3};

struct Input {
    // Row ids the walk covers: the database's lowest up to the newest row the walk began at.
    MessageRowRange::Range span;
    // Where the walk continues; everything below it is still to read. The cursor of a walk that
    // has not begun (above the span) counts as nothing read.
    std::int64_t cursor = 0;
    // Oldest first.
    std::span<const Sample> samples;
    Clock::Duration now{};
    // A scan is walking the history now; otherwise it stands still and no time is given.
    bool walking = false;
};

// The share read, between 0 and 1.
double fraction(const MessageRowRange::Range& span, std::int64_t cursor);

// Time left at the pace of the window, or none (see HistoryProgress::remaining).
std::optional<std::chrono::seconds> remaining(const Input& input);

// The share as a whole percent in the locale's digits and sign, rounded down so that a walk not
// finished never shows 100: "41%", "41 %" where the language puts a space before the sign.
QString percentText(double fraction, const QLocale& locale);

// The time left in round figures: "less than a minute", "about 8 min", "about 15 min",
// "about 1 h 20 min", "about 5 h", "about 3 days".
QString durationText(std::chrono::seconds remaining, const QLocale& locale);

// The sentence of the panel for this share and time left.
QString sentence(double fraction, std::optional<std::chrono::seconds> remaining,
                 const QLocale& locale);

HistoryProgress estimate(const Input& input, const QLocale& locale);

// Adds a sample taken after the walk moved, dropping those the window no longer needs; a cursor
// that went up (the walk started over) drops all earlier ones.
void record(std::vector<Sample>& samples, Sample sample);

} // namespace vuvo::HistoryEstimate
