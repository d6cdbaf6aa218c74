#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/control/ControlServer.h"
#include "tests/app/app/AppModelFixture.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/PrintQString.h"
#include "tests/support/MessagesDatabaseBuilder.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QSignalSpy>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;

// The first walk through the history as the model and the status command show it, over a
// database of 1,200 messages from the known contact: three batches of at most 500.
class AppModelProgressTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        m_locale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        std::filesystem::remove(m_database);
        tern::testing::MessagesDatabaseBuilder builder(m_database);
        const std::int64_t handle = builder.addHandle(knownHandle);
        const std::int64_t chat = builder.addChat("chat-fake-1", 45, {handle});
        builder.execute("BEGIN");
        for (int index = 0; index < 1200; ++index) {
            tern::testing::MessagesDatabaseBuilder::Message message;
            message.text = "fake text " + std::to_string(index);
            message.handleID = handle;
            message.chatIDs = {chat};
            builder.addMessage(message);
        }
        builder.execute("COMMIT");
        builder.close();
    }
    void TearDown() override {
        AppModelTest::TearDown();
        QLocale::setDefault(m_locale);
    }

    std::optional<QString> shown() {
        const std::optional<HistoryProgress> progress = model().historyProgress();
        return progress ? std::optional<QString>(progress->text) : std::nullopt;
    }

    QJsonValue reported() {
        return ControlServer::statusReport(model(), false).value(u"historyProgress");
    }

    // The walk waits in the pause after the batch that left its cursor at `cursor`.
    void waitForPauseAt(std::int64_t cursor) {
        waitUntil([&] {
            return model().watermarks().backfillCursor() == cursor &&
                   clock().pendingSleeps() >= 1 && model().collector().isScanning();
        });
    }

    QLocale m_locale;
};

TEST_F(AppModelProgressTest, TheModelAndTheStatusShowTheWalkUntilItHasFinished) {
    setRunThroughPauses(false);
    AppModel& model = start();
    EXPECT_EQ(model.historyProgress(), std::nullopt) << "before a scan has read the row ids";
    EXPECT_EQ(reported(), QJsonValue(QJsonValue::Null));
    QSignalSpy changes(&model, &AppModel::historyProgressChanged);

    // The first batch, at the moment the walk began: the share, no time yet.
    waitForPauseAt(701);
    processEvents();
    EXPECT_GE(changes.size(), 1);
    EXPECT_EQ(shown(), QStringLiteral("Reading your message history: 41%"));
    EXPECT_EQ(reported(), QJsonValue(QJsonObject{
                              {QStringLiteral("fraction"), 0.417},
                              {QStringLiteral("remainingSeconds"), QJsonValue(QJsonValue::Null)}}));

    // Ten seconds later the second: 1,000 row ids in 10 seconds, 200 left.
    const qsizetype before = changes.size();
    advance(CollectorService::historyPause);
    waitForPauseAt(201);
    processEvents();
    EXPECT_GT(changes.size(), before);
    EXPECT_EQ(shown(),
              QStringLiteral("Reading your message history: 83% \u2014 less than a minute left"));
    EXPECT_EQ(reported(), QJsonValue(QJsonObject{{QStringLiteral("fraction"), 0.833},
                                                 {QStringLiteral("remainingSeconds"), 2}}));

    // The last batch ends the walk: nothing more to show.
    const qsizetype walking = changes.size();
    advance(CollectorService::historyPause);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    processEvents();
    EXPECT_TRUE(model.watermarks().backfillDone());
    EXPECT_EQ(storedRecords(), 1200u);
    EXPECT_EQ(model.historyProgress(), std::nullopt);
    EXPECT_EQ(reported(), QJsonValue(QJsonValue::Null));
    EXPECT_GT(changes.size(), walking);
}

TEST_F(AppModelProgressTest, APausedWalkKeepsItsShareAndDropsItsTime) {
    setRunThroughPauses(false);
    AppModel& model = start();
    waitForPauseAt(701);
    advance(CollectorService::historyPause);
    waitForPauseAt(201);
    ASSERT_TRUE(model.historyProgress() && model.historyProgress()->remaining);

    // The pause ends this scan after its batch; the walk stands still until collection resumes.
    model.pause();
    advance(CollectorService::historyPause);
    waitUntil([&] { return !model.collector().isScanning(); });
    processEvents();
    EXPECT_EQ(shown(), QStringLiteral("Reading your message history: 83%"));
    EXPECT_EQ(reported(), QJsonValue(QJsonObject{
                              {QStringLiteral("fraction"), 0.833},
                              {QStringLiteral("remainingSeconds"), QJsonValue(QJsonValue::Null)}}));
}

} // namespace
} // namespace vuvo::testing
