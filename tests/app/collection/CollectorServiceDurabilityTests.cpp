#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "tests/app/collection/CollectorServiceFixture.h"
#include "tests/app/support/HeldSettingsFile.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/TaskOutcome.h"

#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <fstream>
#include <limits>

namespace vuvo::testing {
namespace {

namespace fs = std::filesystem;
using Write = RecordingDefaults::Write;

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// The cursors of every batch are on disk before the next batch is read: the scan awaits the
// settings' durability after each batch's cursor writes.
class DurabilityTest : public CollectorServiceTest {
protected:
    void addConversationWithMessages(int count) {
        const std::int64_t handle = addHandle("+15550100001");
        addMessages(addChat({handle}), handle, count);
    }

    QString settingsPath() const {
        return QString::fromStdString((m_directory / "s.conf").string());
    }

    // The file as a new process reads it (QSettings shares parsed files within a process).
    std::unique_ptr<SettingsStore> onDisk(const QString& path) {
        const fs::path copy = m_directory / ("on-disk-" + std::to_string(++m_copies) + ".conf");
        if (fs::exists(path.toStdString())) {
            fs::copy_file(path.toStdString(), copy);
        }
        return std::make_unique<SettingsStore>(QString::fromStdString(copy.string()));
    }

    QCoro::Task<std::optional<ScanSummary>> startScan(CollectorService& service) {
        return service.runScan(tern::CollectionMode::withBodies, tern::ThreadScope::allThreads, {},
                               std::nullopt, {});
    }

    int m_copies = 0;
};

TEST_F(DurabilityTest, EachBatchsCursorsAreAwaitedBeforeTheNextBatchIsRead) {
    addConversationWithMessages(1200);

    ASSERT_TRUE(scan());

    // The count and its date, then per batch its cursor writes and one await: the seed with the
    // first cursor, the second cursor, the last cursor with the end of the walk, the forward
    // batch's watermark.
    ASSERT_EQ(m_defaults.writes().size(), 8u);
    EXPECT_EQ(m_defaults.cursorWrites(),
              (std::vector<Write>{{WatermarkStore::highKey, "1200"},
                                  {WatermarkStore::backfillKey, "701"},
                                  {WatermarkStore::backfillKey, "201"},
                                  {WatermarkStore::backfillKey, "1"},
                                  {WatermarkStore::backfillDoneKey, "true"},
                                  {WatermarkStore::highKey, "1200"}}));
    EXPECT_EQ(m_defaults.durableAfter(), (std::vector<std::size_t>{4, 5, 7, 8}));
}

TEST_F(DurabilityTest, TheNextBatchIsNotReadUntilTheCursorIsOnDisk) {
    addConversationWithMessages(1200);
    SettingsStore settings(settingsPath());
    WatermarkStore watermarks(settings);
    const auto service = makeService(watermarks, settings);
    HeldSettingsFile held(settingsPath());

    auto running = startScan(*service);
    waitUntil([this] { return !uploads().empty(); });
    EXPECT_FALSE(QTest::qWaitFor([this] { return uploads().size() > 1; }, 1500))
        << "the next batch was read before the cursor was on disk";
    EXPECT_TRUE(m_clock.sleepLog().empty()) << "not even the pause after the batch began";
    EXPECT_EQ(watermarks.backfillCursor(), 701) << "the cursor itself moved in memory";
    EXPECT_EQ(WatermarkStore(*onDisk(settingsPath())).backfillCursor(), largest);

    held.release();
    const auto outcome = awaitOutcome(std::move(running));
    ASSERT_TRUE(outcome.value && *outcome.value);
    EXPECT_EQ((*outcome.value)->error, std::nullopt);
    EXPECT_EQ(uploads().size(), 3u);
    const auto restarted = onDisk(settingsPath());
    const WatermarkStore stored(*restarted);
    EXPECT_EQ(stored.backfillCursor(), 1);
    EXPECT_TRUE(stored.backfillDone());
    EXPECT_EQ(stored.watermark(), 1200);
}

TEST_F(DurabilityTest, SettingsThatCannotBeWrittenFailTheScanBeforeTheNextBatch) {
    addConversationWithMessages(1200);
    // A regular file where the settings folder should be.
    const fs::path blocked = m_directory / "blocked";
    std::ofstream(blocked) << "not a folder";
    const fs::path path = blocked / "settings.conf";
    SettingsStore settings(QString::fromStdString(path.string()));
    WatermarkStore watermarks(settings);
    const auto service = makeService(watermarks, settings);

    const auto outcome = awaitOutcome(startScan(*service));

    ASSERT_TRUE(outcome.value && *outcome.value);
    const ScanSummary& summary = **outcome.value;
    // The first write that did not reach the disk is the count at the start of the scan.
    const QString expected = QString::fromStdString(
        "Could not save the setting \"messages.last24h.count\" to " + path.string() + ".");
    EXPECT_EQ(summary.error, expected);
    EXPECT_EQ(service->lastError(), expected);
    EXPECT_TRUE(logged().contains(QStringLiteral("scan failed: ") + expected));
    EXPECT_EQ(uploads().size(), 1u) << "no batch is read after a cursor that is not on disk";
    EXPECT_TRUE(m_clock.sleepLog().empty());
}

} // namespace
} // namespace vuvo::testing
