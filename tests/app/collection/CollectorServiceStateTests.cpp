#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "core/messages/ChatDatabaseSnapshot.h"
#include "tests/app/collection/CollectorServiceFixture.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/TaskOutcome.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

namespace vuvo::testing {
namespace {

namespace fs = std::filesystem;
using Write = RecordingDefaults::Write;

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

class StateTest : public CollectorServiceTest {
protected:
    void addConversationWithMessages(int count) {
        const std::int64_t handle = addHandle("+15550100001");
        addMessages(addChat({handle}), handle, count);
    }

    // Starts a 1,200-message first scan on a clock that stands still, and returns once the scan
    // waits in the pause after its first batch.
    QCoro::Task<std::optional<ScanSummary>> scanUntilFirstPause() {
        addConversationWithMessages(1200);
        m_clock.setAutoAdvance(false);
        auto running = startScan();
        waitUntil([this] { return m_clock.pendingSleeps() == 1; });
        return running;
    }

    std::optional<ScanSummary> finishAfterPause(QCoro::Task<std::optional<ScanSummary>> running) {
        m_clock.advance(CollectorService::historyPause);
        auto outcome = awaitOutcome(std::move(running));
        EXPECT_FALSE(outcome.error);
        return outcome.value.value_or(std::nullopt);
    }
};

TEST_F(StateTest, TheHistoryKeepsFiftyAlsoWhenScansAreSkipped) {
    addConversationWithMessages(50);
    std::vector<QUuid> ids;
    for (int index = 0; index < 51; ++index) {
        const auto summary = scan();
        ASSERT_TRUE(summary);
        ids.push_back(summary->id);
    }
    ASSERT_EQ(service().history().size(), 50);
    EXPECT_EQ(service().history().front().id, ids.back());
    EXPECT_EQ(service().history().back().id, ids[1]) << "the oldest went";
    EXPECT_EQ(std::set<QUuid>(ids.begin(), ids.end()).size(), ids.size()) << "fresh ids";

    QSignalSpy historyChanged(&service(), &CollectorService::historyChanged);
    service().recordAbort(QStringLiteral("The handle digest could not be fetched."));

    ASSERT_EQ(service().history().size(), 50);
    EXPECT_EQ(service().history().back().id, ids[2]) << "the oldest went for the skipped scan";
    EXPECT_EQ(historyChanged.count(), 1);
    const ScanSummary& skipped = service().history().front();
    EXPECT_FALSE(skipped.id.isNull());
    EXPECT_EQ(skipped.startedAt, m_clock.wallNow());
    EXPECT_EQ(skipped.finishedAt, skipped.startedAt);
    EXPECT_EQ(skipped.scanned + skipped.collected + skipped.skippedOutOfScope +
                  skipped.skippedUndecodable + skipped.skippedNotUserContent + skipped.uploaded,
              0);
    EXPECT_EQ(skipped.watermark, 50);
    EXPECT_EQ(skipped.mode, tern::CollectionMode::metadataOnly);
    EXPECT_EQ(skipped.error, QStringLiteral("The handle digest could not be fetched."));
    EXPECT_FALSE(skipped.cardRequired);
    EXPECT_EQ(service().lastError(), QStringLiteral("The handle digest could not be fetched."));
    EXPECT_FALSE(service().isScanning());
    EXPECT_EQ(loggedEntries().back(),
              (MemoryLogSink::Entry{
                  LogLevel::error, QStringLiteral("collector"),
                  QStringLiteral("scan skipped: The handle digest could not be fetched.")}));

    const auto next = scan();
    ASSERT_TRUE(next);
    ASSERT_EQ(service().history().size(), 50);
    EXPECT_EQ(service().history()[0].id, next->id);
    EXPECT_EQ(service().history()[1].id, skipped.id);
    EXPECT_EQ(service().lastError(), std::nullopt) << "cleared when a scan starts";
    EXPECT_EQ(next->uploaded, 0);
    EXPECT_EQ(next->watermark, 50) << "the stored watermark, though nothing was uploaded";

    // Skipped scans alone, one after another for hours (the backend's digest is down), keep the
    // newest 50 as well.
    for (int index = 0; index < 60; ++index) {
        service().recordAbort(QStringLiteral("Skipped scan ") + QString::number(index) +
                              QStringLiteral("."));
    }
    ASSERT_EQ(service().history().size(), 50);
    EXPECT_EQ(service().history().front().error, QStringLiteral("Skipped scan 59."));
    EXPECT_EQ(service().history().back().error, QStringLiteral("Skipped scan 10."));
}

TEST_F(StateTest, ThePauseIsRememberedAcrossARestartAndKeepsScansFromStarting) {
    addConversationWithMessages(3);
    const fs::path settingsFile = m_directory / "settings.conf";
    SettingsStore settings(QString::fromStdString(settingsFile.string()));
    auto paused = makeService(settings);
    EXPECT_FALSE(paused->isPaused());
    QSignalSpy pausedChanged(paused.get(), &CollectorService::isPausedChanged);

    paused->pause();
    paused->pause();

    EXPECT_TRUE(paused->isPaused());
    EXPECT_EQ(pausedChanged.count(), 1);
    m_log.clear();
    const auto refused = awaitOutcome(paused->runScan(
        tern::CollectionMode::withBodies, tern::ThreadScope::allThreads, {}, std::nullopt, {}));
    ASSERT_TRUE(refused.value);
    EXPECT_EQ(*refused.value, std::nullopt);
    EXPECT_TRUE(paused->history().isEmpty());
    EXPECT_TRUE(logged().isEmpty()) << "a refused scan leaves no trace";
    EXPECT_TRUE(uploads().empty());

    // QSettings shares a parsed file within a process; a copy is what a new process reads.
    settings.flush();
    const fs::path copy = m_directory / "settings-after-restart.conf";
    fs::copy_file(settingsFile, copy);
    SettingsStore restarted(QString::fromStdString(copy.string()));
    auto again = makeService(restarted);
    EXPECT_TRUE(again->isPaused());

    again->resume();
    EXPECT_FALSE(again->isPaused());
    EXPECT_EQ(restarted.boolean(CollectorService::pausedKey), false);
    const auto resumed = awaitOutcome(again->runScan(
        tern::CollectionMode::withBodies, tern::ThreadScope::allThreads, {}, std::nullopt, {}));
    ASSERT_TRUE(resumed.value && *resumed.value);
    EXPECT_EQ((*resumed.value)->uploaded, 3);
}

TEST_F(StateTest, APauseDuringAScanStopsItBeforeTheNextBatch) {
    auto running = scanUntilFirstPause();
    service().pause();
    const auto summary = finishAfterPause(std::move(running));

    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->error, std::nullopt);
    EXPECT_EQ(summary->uploaded, 500);
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(m_watermarks.backfillCursor(), 701);
    EXPECT_EQ(m_defaults.boolean(CollectorService::pausedKey), true);
}

TEST_F(StateTest, AResetDuringAScanIsAppliedWhenTheScanEnds) {
    auto running = scanUntilFirstPause();
    service().resetWatermark();

    EXPECT_TRUE(service().isResetPending());
    EXPECT_EQ(m_watermarks.watermark(), 1200) << "not while the scan holds the cursors";
    std::int64_t watermarkWhenIdle = -1;
    const QObject receiver; // ends the connection with this test
    QObject::connect(&service(), &CollectorService::isScanningChanged, &receiver,
                     [&](bool isScanning) {
                         if (!isScanning) {
                             watermarkWhenIdle = m_watermarks.watermark();
                         }
                     });
    const auto summary = finishAfterPause(std::move(running));

    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->watermark, 1200) << "the summary describes the scan itself";
    EXPECT_EQ(uploads().size(), 1u) << "no batch is fetched once a rewind waits";
    EXPECT_FALSE(service().isResetPending());
    EXPECT_EQ(watermarkWhenIdle, 0) << "rewound before the scan counts as over";
    EXPECT_EQ(m_watermarks.watermark(), 0);
    EXPECT_EQ(m_watermarks.backfillCursor(), largest);
    EXPECT_FALSE(m_watermarks.backfillDone());

    server().clearReceived();
    m_clock.setAutoAdvance(true);
    ASSERT_TRUE(scan());
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].watermark, 1200) << "the next scan starts over from the newest message";
}

TEST_F(StateTest, AResetBetweenScansRewindsAtOnce) {
    m_watermarks.setWatermark(900);
    m_watermarks.setBackfillCursor(12);
    m_watermarks.setBackfillDone(true);
    m_defaults.clearWrites();

    service().resetWatermark();

    EXPECT_FALSE(service().isResetPending());
    EXPECT_EQ(m_defaults.writes(),
              (std::vector<Write>{{WatermarkStore::highKey, "0"},
                                  {WatermarkStore::backfillKey, std::to_string(largest)},
                                  {WatermarkStore::backfillDoneKey, "false"}}));
}

TEST_F(StateTest, CopiesLeftByAnEarlierRunAreRemovedWhenTheServiceIsCreated) {
    const fs::path leftover =
        m_snapshots / (std::string(tern::ChatDatabaseSnapshot::directoryPrefix) +
                       "00000000-0000-4000-8000-000000000001");
    fs::create_directories(leftover);
    std::ofstream(leftover / "chat.db") << "fake";
    const fs::path unrelated = m_snapshots / "someone-else";
    fs::create_directories(unrelated);

    service();

    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(unrelated));
}

struct NoteCase {
    const char* name;
    std::function<void(CollectorService&)> note;
    QString message;
};

void PrintTo(const NoteCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class NoteTest : public CollectorServiceTest, public ::testing::WithParamInterface<NoteCase> {};

TEST_P(NoteTest, ANoteIsOneErrorEntryAndChangesNothingElse) {
    GetParam().note(service());

    EXPECT_EQ(loggedEntries(),
              (std::vector<MemoryLogSink::Entry>{
                  {LogLevel::error, QStringLiteral("collector"), GetParam().message}}));
    EXPECT_EQ(service().lastError(), std::nullopt);
    EXPECT_TRUE(service().history().isEmpty());
    EXPECT_TRUE(m_defaults.writes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Notes, NoteTest,
    ::testing::Values(
        NoteCase{"contactsUnavailable",
                 [](CollectorService& service) { service.noteContactsUnavailable(); },
                 QStringLiteral("Contacts access not granted: only identifiers the graph already "
                                "holds can match, which on an email-derived graph is very few "
                                "phone numbers")},
        NoteCase{"debuggerBlocksPrompt",
                 [](CollectorService& service) { service.noteDebuggerBlocksPrompt(); },
                 QStringLiteral("not requesting Contacts: a debugger is attached, so macOS will "
                                "not show the prompt and would record a permanent denial. Quit "
                                "the Xcode run and open the app from Finder.")},
        NoteCase{"contactsRequestIgnored",
                 [](CollectorService& service) { service.noteContactsRequestIgnored(); },
                 QString::fromUtf8("Contacts request did not grant access and macOS showed no "
                                   "prompt. A decision recorded for an earlier build of this app "
                                   "cannot be repaired by toggling the switch \xE2\x80\x94 remove "
                                   "Vuvo Vuvad from System Settings > Privacy & Security > "
                                   "Contacts, then ask again.")},
        NoteCase{"contactsAddedNothing",
                 [](CollectorService& service) { service.noteContactsAddedNothing(12); },
                 QStringLiteral("address book gave no new identifiers (12 contacts): either none "
                                "of them share an email with the graph, or the threads genuinely "
                                "do not overlap it")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace vuvo::testing
