#include "VuvoVuvad/collection/CollectorService.h"
#include "devserver/DevServer.h"
#include "tests/app/collection/CollectorServiceFixture.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/TaskOutcome.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QSignalSpy>
#include <chrono>
#include <optional>

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;

// The history walk's progress as the service works it out from a real private copy, its cursors
// and the virtual clock.
class ProgressTest : public CollectorServiceTest {
protected:
    void SetUp() override {
        CollectorServiceTest::SetUp();
        m_locale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override {
        QLocale::setDefault(m_locale);
        CollectorServiceTest::TearDown();
    }

    void addConversationWithMessages(int count) {
        const std::int64_t handle = addHandle("+15550100001");
        addMessages(addChat({handle}), handle, count);
    }

    // Runs the event loop until the walk waits in the pause after the batch that left its
    // cursor at `cursor`.
    void waitForPauseAt(std::int64_t cursor) {
        waitUntil([&] {
            return m_clock.pendingSleeps() == 1 && m_watermarks.backfillCursor() == cursor;
        });
    }

    std::optional<QString> shown() const {
        const std::optional<HistoryProgress> progress = m_service->historyProgress();
        return progress ? std::optional<QString>(progress->text) : std::nullopt;
    }

    QLocale m_locale;
};

TEST_F(ProgressTest, TheWalkShowsItsShareAndTheTimeLeftAtThePaceOfTheLastMinutes) {
    addConversationWithMessages(3000);
    m_clock.setAutoAdvance(false);
    EXPECT_EQ(service().historyProgress(), std::nullopt) << "no copy read yet";
    QSignalSpy changes(&service(), &CollectorService::historyProgressChanged);

    auto running = startScan();
    // The first batch came at the moment the walk began: no pace yet, the share alone.
    waitForPauseAt(2501);
    EXPECT_EQ(service().messageRows(), (MessageRowRange::Range{1, 3000}));
    std::optional<HistoryProgress> progress = service().historyProgress();
    ASSERT_TRUE(progress);
    EXPECT_NEAR(progress->fraction, 500.0 / 3000, 1e-9);
    EXPECT_EQ(progress->remaining, std::nullopt);
    EXPECT_EQ(progress->text, QStringLiteral("Reading your message history: 16%"));
    EXPECT_GE(changes.size(), 1);

    // Ten minutes to the second batch: 500 row ids read in 600 seconds since the first, 2,000
    // left.
    const qsizetype before = changes.size();
    m_clock.advance(10min);
    waitForPauseAt(2001);
    progress = service().historyProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->remaining, std::chrono::seconds(2400));
    EXPECT_EQ(progress->text,
              QStringLiteral("Reading your message history: 33% \u2014 about 40 min left"));
    EXPECT_EQ(changes.size(), before + 1) << "one change per batch";

    // The third batch's upload fails and waits to be sent again: ten minutes without a batch is
    // a walk that does not move, and no time is given.
    DevServer::Fault unavailable;
    unavailable.status = 503;
    server().injectFaults(ingestPath, unavailable, 2);
    m_clock.advance(10min);
    waitUntil([&] { return uploads().size() == 3 && m_clock.pendingSleeps() == 1; });
    EXPECT_EQ(shown(), QStringLiteral("Reading your message history: 33%"));
    const qsizetype stalled = changes.size();
    service().refreshHistoryProgress();
    EXPECT_EQ(changes.size(), stalled + 1) << "the time left lapsed";

    // Sent on the second retry, 20 seconds on: the pace runs from the second batch, the newest
    // one at or before the window's start (500 row ids in 620 seconds), 1,500 left.
    m_clock.advance(5s);
    waitUntil([&] { return uploads().size() == 4 && m_clock.pendingSleeps() == 1; });
    m_clock.advance(15s);
    waitForPauseAt(1501);
    progress = service().historyProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->remaining, std::chrono::seconds(1860));
    EXPECT_EQ(progress->text,
              QStringLiteral("Reading your message history: 50% \u2014 about 30 min left"));

    // The rest, and the walk is over: nothing to show.
    m_clock.setAutoAdvance(true);
    const auto outcome = awaitOutcome(std::move(running));
    ASSERT_TRUE(outcome.value && *outcome.value);
    EXPECT_TRUE(m_watermarks.backfillDone());
    EXPECT_EQ(service().historyProgress(), std::nullopt);
    EXPECT_FALSE(changes.isEmpty());
}

TEST_F(ProgressTest, AFailedScanLeavesTheShareWithoutATime) {
    addConversationWithMessages(1200);
    m_clock.setAutoAdvance(false);
    auto running = startScan();
    waitForPauseAt(701);
    DevServer::Fault unavailable;
    unavailable.status = 503;
    server().injectFaults(ingestPath, unavailable, 4);
    m_clock.setAutoAdvance(true);

    const auto outcome = awaitOutcome(std::move(running));

    ASSERT_TRUE(outcome.value && *outcome.value);
    EXPECT_EQ((*outcome.value)->error, QStringLiteral("HTTP 503"));
    const std::optional<HistoryProgress> progress = service().historyProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->remaining, std::nullopt) << "no scan walks the history";
    EXPECT_EQ(progress->text, QStringLiteral("Reading your message history: 41%"));
}

TEST_F(ProgressTest, GapsInTheRowIDsCountByTheirSpan) {
    addConversationWithMessages(2000);
    // Rows 1 to 500 and 1,501 to 2,000 remain.
    database().execute("DELETE FROM chat_message_join WHERE message_id BETWEEN 501 AND 1500");
    database().execute("DELETE FROM message WHERE ROWID BETWEEN 501 AND 1500");
    m_clock.setAutoAdvance(false);
    auto running = startScan();

    // Half the messages are read, a quarter of the row ids.
    waitForPauseAt(1501);
    EXPECT_EQ(service().messageRows(), (MessageRowRange::Range{1, 2000}));
    EXPECT_EQ(shown(), QStringLiteral("Reading your message history: 25%"));

    m_clock.setAutoAdvance(true);
    const auto outcome = awaitOutcome(std::move(running));
    ASSERT_TRUE(outcome.value && *outcome.value);
    EXPECT_EQ((*outcome.value)->uploaded, 1000);
    EXPECT_EQ(shown(), std::nullopt);
}

TEST_F(ProgressTest, ARewindShowsTheNewWalkFromNothingAndAnEmptyDatabaseShowsNone) {
    addConversationWithMessages(10);
    ASSERT_TRUE(scan());
    EXPECT_EQ(shown(), std::nullopt) << "the walk has finished";

    QSignalSpy changes(&service(), &CollectorService::historyProgressChanged);
    service().resetWatermark();
    EXPECT_EQ(changes.size(), 1);
    EXPECT_EQ(shown(), QStringLiteral("Reading your message history: 0%"));

    replaceDatabase();
    ASSERT_TRUE(scan());
    EXPECT_EQ(service().messageRows(), std::nullopt);
    EXPECT_EQ(shown(), std::nullopt);
}

} // namespace
} // namespace vuvo::testing
