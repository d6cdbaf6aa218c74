#include "VuvoVuvad/collection/HistoryEstimate.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vuvo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using HistoryEstimate::Sample;
using Range = MessageRowRange::Range;

constexpr std::int64_t notBegun = std::numeric_limits<std::int64_t>::max();

Sample at(seconds time, std::int64_t cursor) {
    return Sample{time, cursor};
}

// A walk that reads `rowsPerBatch` row ids in each batch of `period` (a 10-second pause and the
// upload), from `firstCursor` at `start`, `batches` times.
std::vector<Sample> steadyWalk(seconds start, std::int64_t firstCursor, std::int64_t rowsPerBatch,
                               seconds period, int batches) {
    std::vector<Sample> samples;
    for (int batch = 0; batch <= batches; ++batch) {
        samples.push_back(at(start + period * batch, firstCursor - rowsPerBatch * batch));
    }
    return samples;
}

struct EstimateCase {
    const char* name;
    Range span;
    std::int64_t cursor;
    std::vector<Sample> samples;
    seconds now;
    bool walking;
    double fraction;
    std::optional<seconds> remaining;
    const char* text;
};

void PrintTo(const EstimateCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class EstimateTest : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(EstimateTest, GivesTheShareTheTimeLeftAndTheSentence) {
    const EstimateCase& current = GetParam();
    const HistoryEstimate::Input input{
        .span = current.span,
        .cursor = current.cursor,
        .samples = current.samples,
        .now = current.now,
        .walking = current.walking,
    };
    const HistoryProgress progress = HistoryEstimate::estimate(input, QLocale(QLocale::English));
    EXPECT_NEAR(progress.fraction, current.fraction, 1e-9);
    EXPECT_EQ(progress.remaining, current.remaining);
    EXPECT_EQ(progress.text, QString::fromUtf8(current.text));
}

// A million row ids, 41% of them read: 590,000 left at 5,900 per 72 seconds is two hours.
const Range million{1, 1'000'000};
const std::vector<Sample> twoHoursLeft{at(0s, 595'901), at(72s, 590'001)};

// Fast for twenty minutes (500 row ids every 10 seconds), then slow for ten (100 every 10 s).
std::vector<Sample> slowedDown() {
    std::vector<Sample> samples = steadyWalk(0s, 600'001, 500, 10s, 120);
    const std::int64_t slowFrom = samples.back().cursor;
    for (int batch = 1; batch <= 60; ++batch) {
        samples.push_back(at(1200s + 10s * batch, slowFrom - 100 * batch));
    }
    return samples;
}

// The opposite: slow for twenty minutes, then fast for ten.
std::vector<Sample> spedUp() {
    std::vector<Sample> samples = steadyWalk(0s, 600'001, 100, 10s, 120);
    const std::int64_t fastFrom = samples.back().cursor;
    for (int batch = 1; batch <= 60; ++batch) {
        samples.push_back(at(1200s + 10s * batch, fastFrom - 500 * batch));
    }
    return samples;
}

INSTANTIATE_TEST_SUITE_P(
    Walks, EstimateTest,
    ::testing::Values(
        // The walk has not read a batch yet: its cursor is above every row, no pace is known.
        EstimateCase{"start",
                     million,
                     notBegun,
                     {at(0s, notBegun)},
                     0s,
                     true,
                     0.0,
                     std::nullopt,
                     "Reading your message history: 0%"},
        // The first batch gives the pace: 500 row ids in 10 s, 999,500 left.
        EstimateCase{"firstBatch",
                     million,
                     999'501,
                     {at(0s, notBegun), at(10s, 999'501)},
                     10s,
                     true,
                     0.0005,
                     19'990s,
                     "Reading your message history: 0% \u2014 about 6 h left"},
        EstimateCase{"middle", million, 590'001, twoHoursLeft, 72s, true, 0.41, 7200s,
                     "Reading your message history: 41% \u2014 about 2 h left"},
        // A minute without a batch is an upload being retried: the pace still holds.
        EstimateCase{"slowBatch", million, 590'001, twoHoursLeft, 72s + 3min, true, 0.41, 7200s,
                     "Reading your message history: 41% \u2014 about 2 h left"},
        // No batch for longer than that: no time is given.
        EstimateCase{"stalled", million, 590'001, twoHoursLeft, 72s + 3min + 1s, true, 0.41,
                     std::nullopt, "Reading your message history: 41%"},
        // No scan walks the history (paused, failed, signed out): it does not move.
        EstimateCase{"notWalking", million, 590'001, twoHoursLeft, 72s, false, 0.41, std::nullopt,
                     "Reading your message history: 41%"},
        // Samples that say the walk did not move give no pace.
        EstimateCase{"noMovement",
                     million,
                     590'001,
                     {at(0s, 590'001), at(60s, 590'001)},
                     60s,
                     true,
                     0.41,
                     std::nullopt,
                     "Reading your message history: 41%"},
        // The pace of the last ten minutes counts: 100 row ids per 10 s, 534,000 left.
        EstimateCase{"slowedDown", million, 534'001, slowedDown(), 1800s, true, 0.466, 53'400s,
                     "Reading your message history: 46% \u2014 about 15 h left"},
        // 500 row ids per 10 s, 558,000 left.
        EstimateCase{"spedUp", million, 558'001, spedUp(), 1800s, true, 0.442, 11'160s,
                     "Reading your message history: 44% \u2014 about 3 h left"},
        // Rows 1 to 100 and 10,001 to 10,100: the newest hundred are read, half the messages,
        // but the share is that of the row ids, and so is the time left (10,000 row ids at 100
        // per 10 s).
        EstimateCase{"gapInRowIDs",
                     Range{1, 10'100},
                     10'001,
                     {at(0s, notBegun), at(10s, 10'001)},
                     10s,
                     true,
                     100.0 / 10'100,
                     1000s,
                     "Reading your message history: 0% \u2014 about 15 min left"},
        // The batch that crosses the gap moves the share at once, and the pace with it.
        EstimateCase{"acrossTheGap",
                     Range{1, 10'100},
                     51,
                     {at(0s, notBegun), at(10s, 10'001), at(20s, 51)},
                     20s,
                     true,
                     10'050.0 / 10'100,
                     0s,
                     "Reading your message history: 99% \u2014 less than a "
                     "minute left"},
        // The walk's last batch is still to confirm that nothing lies below: never 100%.
        EstimateCase{"atTheBottom",
                     Range{1, 1000},
                     1,
                     {at(0s, 501), at(10s, 1)},
                     10s,
                     true,
                     1.0,
                     0s,
                     "Reading your message history: 99% \u2014 less than a minute left"},
        // The oldest messages were deleted since: the cursor lies below the span.
        EstimateCase{"belowTheSpan",
                     Range{200, 1000},
                     150,
                     {at(0s, 700), at(10s, 150)},
                     10s,
                     true,
                     1.0,
                     0s,
                     "Reading your message history: 99% \u2014 less than a minute left"},
        // A span of one row.
        EstimateCase{"oneRow",
                     Range{7, 7},
                     notBegun,
                     {at(0s, notBegun)},
                     0s,
                     true,
                     0.0,
                     std::nullopt,
                     "Reading your message history: 0%"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct DurationCase {
    std::int64_t seconds;
    const char* text;
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, RoundsTheTimeLeftToFiguresThatMeanSomething) {
    EXPECT_EQ(HistoryEstimate::durationText(seconds(GetParam().seconds), QLocale(QLocale::English)),
              QString::fromUtf8(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Durations, DurationTest,
    ::testing::Values(DurationCase{0, "less than a minute"}, DurationCase{59, "less than a minute"},
                      DurationCase{60, "about 1 min"}, DurationCase{89, "about 1 min"},
                      DurationCase{90, "about 2 min"}, DurationCase{569, "about 9 min"},
                      DurationCase{570, "about 10 min"}, DurationCase{869, "about 15 min"},
                      DurationCase{3449, "about 55 min"}, DurationCase{3450, "about 1 h"},
                      DurationCase{4800, "about 1 h 20 min"},
                      DurationCase{6899, "about 1 h 50 min"}, DurationCase{6900, "about 2 h"},
                      DurationCase{18'000, "about 5 h"}, DurationCase{170'999, "about 47 h"},
                      DurationCase{171'000, "about 2 days"},
                      DurationCase{3 * 86'400 + 40'000, "about 3 days"}));

struct PercentCase {
    QLocale::Language language;
    QLocale::Territory territory;
    double fraction;
    const char* text;
};

class PercentTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(PercentTest, WritesTheShareInTheLocalesDigitsAndSign) {
    const PercentCase& current = GetParam();
    EXPECT_EQ(HistoryEstimate::percentText(current.fraction,
                                           QLocale(current.language, current.territory)),
              QString::fromUtf8(current.text));
}

INSTANTIATE_TEST_SUITE_P(
    Locales, PercentTest,
    ::testing::Values(PercentCase{QLocale::English, QLocale::UnitedStates, 0.41, "41%"},
                      // Rounded down: 41.9% is not yet 42%.
                      PercentCase{QLocale::English, QLocale::UnitedStates, 0.419, "41%"},
                      PercentCase{QLocale::English, QLocale::UnitedStates, 0.999, "99%"},
                      PercentCase{QLocale::English, QLocale::UnitedStates, 1.0, "99%"},
                      PercentCase{QLocale::French, QLocale::France, 0.41, "41\u00a0%"},
                      PercentCase{QLocale::German, QLocale::Germany, 0.07, "7\u00a0%"},
                      // Eastern Arabic digits, and the sign with its letter mark.
                      PercentCase{QLocale::Arabic, QLocale::Egypt, 0.41,
                                  "\u0664\u0661\u066a\u061c"}));

TEST(HistoryEstimateRecord, KeepsTheWindowAndOneSampleBeforeIt) {
    std::vector<Sample> samples;
    for (int batch = 0; batch <= 90; ++batch) {
        HistoryEstimate::record(samples, at(10s * batch, 100'000 - 500 * batch));
    }
    // At 900 s the window starts at 300 s: the sample at 300 s is the far end of the pace.
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.front(), at(300s, 100'000 - 500 * 30));
    EXPECT_EQ(samples.back(), at(900s, 100'000 - 500 * 90));
    EXPECT_EQ(samples.size(), 61u);
}

TEST(HistoryEstimateRecord, ACursorThatWentUpStartsThePaceOver) {
    std::vector<Sample> samples{at(0s, 9000), at(10s, 8500)};
    // The cursors were rewound and the walk began again from the top.
    HistoryEstimate::record(samples, at(20s, notBegun));
    EXPECT_EQ(samples, (std::vector<Sample>{at(20s, notBegun)}));
}

} // namespace
} // namespace vuvo
