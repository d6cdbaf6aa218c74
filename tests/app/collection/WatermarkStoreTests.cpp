#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/platform/SettingsError.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "tests/app/support/InMemorySettingsStore.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace vuvo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

const tern::Date someDate = tern::Date{sys_days{2024y / 3 / 1}} + 9h + 30min + 15s + 250us;

class WatermarkStoreTest : public ::testing::Test {
protected:
    QString settingsPath() const {
        return QString::fromStdString((m_directory / "settings.conf").string());
    }

    // A fresh parse of the file, as a restarted process sees it (QSettings shares parsed files
    // among the instances of one process).
    std::unique_ptr<SettingsStore> restarted() {
        const fs::path copy = m_directory / ("restart-" + std::to_string(++m_restarts) + ".conf");
        fs::copy_file(settingsPath().toStdString(), copy);
        return std::make_unique<SettingsStore>(QString::fromStdString(copy.string()));
    }

    tern::testing::TemporaryDirectory m_directory;
    SettingsStore m_settings{settingsPath()};
    WatermarkStore m_store{m_settings};
    int m_restarts = 0;
};

TEST_F(WatermarkStoreTest, FreshDefaultsReadAsAFirstRun) {
    EXPECT_EQ(m_store.watermark(), 0);
    EXPECT_EQ(m_store.backfillCursor(), largest);
    EXPECT_FALSE(m_store.backfillDone());
    EXPECT_EQ(m_store.messagesLast24hCount(), 0);
    EXPECT_EQ(m_store.messagesLast24hAt(), std::nullopt);
    EXPECT_FALSE(m_store.hasScanned());
}

TEST_F(WatermarkStoreTest, ValuesLiveUnderTheirKeysAndSurviveARestart) {
    m_store.setWatermark(1234);
    m_store.setBackfillCursor(0);
    m_store.setBackfillDone(true);
    m_store.setMessagesLast24hCount(17);
    m_store.setMessagesLast24hAt(someDate);
    ASSERT_FALSE(testing::awaitOutcome(m_store.durable()).error);

    QSettings raw(settingsPath(), QSettings::IniFormat);
    EXPECT_EQ(raw.value(QStringLiteral("messages.rowid.watermark")).toLongLong(), 1234);
    EXPECT_EQ(raw.value(QStringLiteral("messages.backfill.cursor")).toLongLong(), 0);
    EXPECT_EQ(raw.value(QStringLiteral("messages.backfill.done")).toBool(), true);
    EXPECT_EQ(raw.value(QStringLiteral("messages.last24h.count")).toLongLong(), 17);
    EXPECT_TRUE(raw.contains(QStringLiteral("messages.last24h.at")));

    for (const auto& settings : {std::make_unique<SettingsStore>(settingsPath()), restarted()}) {
        const WatermarkStore reread(*settings);
        EXPECT_EQ(reread.watermark(), 1234);
        EXPECT_EQ(reread.backfillCursor(), 0) << "a cursor of 0 is not the largest value";
        EXPECT_TRUE(reread.backfillDone());
        EXPECT_EQ(reread.messagesLast24hCount(), 17);
        EXPECT_EQ(reread.messagesLast24hAt(), someDate);
        EXPECT_TRUE(reread.hasScanned());
    }
}

TEST_F(WatermarkStoreTest, ResetRewindsTheCursorsAndKeepsTheLast24Hours) {
    m_store.setWatermark(900);
    m_store.setBackfillCursor(12);
    m_store.setBackfillDone(true);
    m_store.setMessagesLast24hCount(3);
    m_store.setMessagesLast24hAt(someDate);

    m_store.reset();
    m_settings.flush();

    const auto settings = restarted();
    const WatermarkStore reread(*settings);
    EXPECT_EQ(reread.watermark(), 0);
    EXPECT_EQ(reread.backfillCursor(), largest);
    EXPECT_FALSE(reread.backfillDone());
    EXPECT_EQ(reread.messagesLast24hCount(), 3);
    EXPECT_EQ(reread.messagesLast24hAt(), someDate);
    EXPECT_TRUE(reread.hasScanned());
}

TEST(WatermarkStoreOrderTest, ResetWritesWatermarkThenCursorThenDone) {
    InMemorySettingsStore defaults;
    WatermarkStore store(defaults);
    store.reset();
    EXPECT_EQ(defaults.writes(),
              (std::vector<std::string>{WatermarkStore::highKey, WatermarkStore::backfillKey,
                                        WatermarkStore::backfillDoneKey}));
}

TEST_F(WatermarkStoreTest, WritingTheSameWatermarkTwiceLeavesOneValue) {
    m_store.setWatermark(77);
    EXPECT_EQ(m_store.watermark(), 77);
    m_store.setWatermark(77);
    EXPECT_EQ(m_store.watermark(), 77);
    m_settings.flush();
    QSettings raw(settingsPath(), QSettings::IniFormat);
    EXPECT_EQ(raw.allKeys(), QStringList{QStringLiteral("messages.rowid.watermark")});
}

// Each value signals a write that changes what a read gives; writing what a read already gives
// (the value stored, or the value an absent key reads as) is stored but signals nothing.
TEST_F(WatermarkStoreTest, EachValueSignalsOnlyWritesThatChangeIt) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QSignalSpy>()> spy;
        std::function<void(std::int64_t)> write;
        // Values written in turn, and how many signals there are after each.
        std::vector<std::pair<std::int64_t, int>> writes;
    };
    const std::vector<Case> cases{
        {"watermark",
         [&] { return std::make_unique<QSignalSpy>(&m_store, &WatermarkStore::watermarkChanged); },
         [&](std::int64_t value) { m_store.setWatermark(value); },
         {{0, 0}, {10, 1}, {10, 1}, {11, 2}}},
        {"backfill cursor",
         [&] {
             return std::make_unique<QSignalSpy>(&m_store, &WatermarkStore::backfillCursorChanged);
         },
         [&](std::int64_t value) { m_store.setBackfillCursor(value); },
         {{largest, 0}, {5, 1}, {5, 1}, {0, 2}}},
        {"backfill done",
         [&] {
             return std::make_unique<QSignalSpy>(&m_store, &WatermarkStore::backfillDoneChanged);
         },
         [&](std::int64_t value) { m_store.setBackfillDone(value != 0); },
         {{0, 0}, {1, 1}, {1, 1}, {0, 2}}},
        {"last-24-hours count",
         [&] {
             return std::make_unique<QSignalSpy>(&m_store,
                                                 &WatermarkStore::messagesLast24hCountChanged);
         },
         [&](std::int64_t value) { m_store.setMessagesLast24hCount(value); },
         {{0, 0}, {3, 1}, {3, 1}, {0, 2}}},
        // Only the first date stored makes a scan count.
        {"has scanned",
         [&] { return std::make_unique<QSignalSpy>(&m_store, &WatermarkStore::hasScannedChanged); },
         [&](std::int64_t hours) {
             m_store.setMessagesLast24hAt(someDate + std::chrono::hours(hours));
         },
         {{1, 1}, {2, 1}}},
        {"last-24-hours date",
         [&] {
             return std::make_unique<QSignalSpy>(&m_store,
                                                 &WatermarkStore::messagesLast24hAtChanged);
         },
         [&](std::int64_t seconds) {
             m_store.setMessagesLast24hAt(someDate + std::chrono::seconds(seconds));
         },
         {{0, 1}, {0, 1}, {60, 2}}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::unique_ptr<QSignalSpy> spy = testCase.spy();
        for (const auto& [value, expected] : testCase.writes) {
            testCase.write(value);
            EXPECT_EQ(spy->count(), expected) << "after writing " << value;
        }
    }
}

TEST_F(WatermarkStoreTest, AResetSignalsTheCursorsItMoves) {
    m_store.setWatermark(900);
    m_store.setBackfillDone(true);
    QSignalSpy watermark(&m_store, &WatermarkStore::watermarkChanged);
    QSignalSpy cursor(&m_store, &WatermarkStore::backfillCursorChanged);
    QSignalSpy done(&m_store, &WatermarkStore::backfillDoneChanged);
    QSignalSpy count(&m_store, &WatermarkStore::messagesLast24hCountChanged);

    m_store.reset();
    EXPECT_EQ(watermark.count(), 1);
    EXPECT_EQ(watermark.at(0).at(0).value<std::int64_t>(), 0);
    EXPECT_EQ(cursor.count(), 0) << "the cursor was where a reset puts it";
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(count.count(), 0);

    m_store.reset();
    EXPECT_EQ(watermark.count() + cursor.count() + done.count(), 2);
}

// A cursor that cannot reach the disk is undone when its durability is awaited, and the change
// back is signalled like any other. The writer may also fail before the scan awaits its writes;
// a read then already gives the value on disk, and the await must still tell the listeners, who
// hold the value written.
TEST_F(WatermarkStoreTest, AWriteThatCannotBeMadeIsUndoneAndSignalledWhenAwaited) {
    for (const bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "the failure seen by a read before the await"
                               : "the failure seen at the await");
        const fs::path blocked = m_directory / (readFirst ? "blocked-read" : "blocked");
        std::ofstream(blocked) << "not a folder";
        SettingsStore settings(QString::fromStdString((blocked / "settings.conf").string()));
        WatermarkStore store(settings);
        QSignalSpy watermarks(&store, &WatermarkStore::watermarkChanged);

        store.setWatermark(5);
        ASSERT_EQ(watermarks.count(), 1);
        if (readFirst) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (store.watermark() != 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(store.watermark(), 0) << "the writer never reported its failure";
        }
        EXPECT_TRUE(testing::threw<SettingsError>(testing::awaitOutcome(store.durable())));

        EXPECT_EQ(store.watermark(), 0);
        ASSERT_EQ(watermarks.count(), 2);
        EXPECT_EQ(watermarks.at(1).at(0).toLongLong(), 0);
    }
}

struct StoredCase {
    const char* name;
    std::function<void(QSettings&)> store;
    std::int64_t watermark;
    std::int64_t cursor;
    bool done;
    bool hasScanned;
};

// What other writers (an older version, a hand edit) may have left under the keys.
TEST_F(WatermarkStoreTest, ValuesOfTheWrongKindReadAsAbsent) {
    const std::vector<StoredCase> cases = {
        {"text that is not a number",
         [](QSettings& raw) {
             raw.setValue(QStringLiteral("messages.rowid.watermark"), QStringLiteral("abc"));
             raw.setValue(QStringLiteral("messages.backfill.cursor"), QStringLiteral("abc"));
             raw.setValue(QStringLiteral("messages.backfill.done"), QStringLiteral("abc"));
             raw.setValue(QStringLiteral("messages.last24h.at"), QStringLiteral("abc"));
         },
         0, largest, false, false},
        {"numbers as text, as the file keeps them",
         [](QSettings& raw) {
             raw.setValue(QStringLiteral("messages.rowid.watermark"), QStringLiteral("42"));
             raw.setValue(QStringLiteral("messages.backfill.cursor"), QStringLiteral("41"));
             raw.setValue(QStringLiteral("messages.backfill.done"), QStringLiteral("true"));
         },
         42, 41, true, false},
        {"a boolean where integers belong and a number where the date belongs",
         [](QSettings& raw) {
             raw.setValue(QStringLiteral("messages.backfill.cursor"), true);
             raw.setValue(QStringLiteral("messages.last24h.at"), 1709285415);
         },
         0, largest, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const QString path = QString::fromStdString(
            (m_directory / ("case-" + std::to_string(i) + ".conf")).string());
        {
            QSettings raw(path, QSettings::IniFormat);
            cases[i].store(raw);
        }
        SettingsStore settings(path);
        const WatermarkStore store(settings);
        EXPECT_EQ(store.watermark(), cases[i].watermark) << cases[i].name;
        EXPECT_EQ(store.backfillCursor(), cases[i].cursor) << cases[i].name;
        EXPECT_EQ(store.backfillDone(), cases[i].done) << cases[i].name;
        EXPECT_EQ(store.hasScanned(), cases[i].hasScanned) << cases[i].name;
    }
}

} // namespace
} // namespace vuvo
