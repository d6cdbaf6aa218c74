#include "VuvoVuvad/platform/SettingsError.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "tests/app/support/HeldSettingsFile.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/stat.h>

namespace vuvo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace vuvo::testing;
namespace fs = std::filesystem;

// Keeps the outcome of `task` once it has finished; the caller goes on in the meantime.
QCoro::Task<void> keepOutcome(QCoro::Task<void> task, std::optional<TaskOutcome<void>>* outcome) {
    *outcome = co_await captureOutcome(std::move(task));
}

QString qPath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

tern::Date at(year_month_day day, microseconds timeOfDay = 0us) {
    return tern::Date{sys_days{day}} + timeOfDay;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    fs::path settingsPath() const { return m_directory / "settings.conf"; }

    // The file as a restarted process reads it. QSettings shares what it has parsed among the
    // instances of one process that open the same path, values keeping their in-memory types, so
    // a fresh parse needs a path this process has not opened yet.
    std::unique_ptr<SettingsStore> reopenedAfterRestart() {
        return reopenedAfterRestartFrom(settingsPath());
    }
    std::unique_ptr<SettingsStore> reopenedAfterRestartFrom(const fs::path& file) {
        const fs::path copy = m_directory / ("restart-" + std::to_string(++m_restarts) + ".conf");
        fs::copy_file(file, copy);
        return std::make_unique<SettingsStore>(qPath(copy));
    }

    void writeFile(const std::string& content) { std::ofstream(settingsPath()) << content; }

    tern::testing::TemporaryDirectory m_directory;
    int m_restarts = 0;
};

TEST_F(SettingsStoreTest, AbsentKeysReadAsNoValueOfAnyType) {
    SettingsStore store(qPath(settingsPath()));
    EXPECT_FALSE(store.contains("missing"));
    EXPECT_EQ(store.integer("missing"), std::nullopt);
    EXPECT_EQ(store.boolean("missing"), std::nullopt);
    EXPECT_EQ(store.string("missing"), std::nullopt);
    EXPECT_EQ(store.date("missing"), std::nullopt);
    EXPECT_EQ(store.data("missing"), std::nullopt);
}

// Each value is written once, then read in the session, from a new store on the same file, and
// after a restart (a fresh parse of the file), with the same answer every time.
TEST_F(SettingsStoreTest, ValuesRoundTripExactlyInSessionAndAfterARestart) {
    const tern::Bytes bytes = {0x00, 0x01, 0x40, 0xff, 0x0a};
    const tern::Date withMicros = at(2024y / 3 / 1, 17h + 5min + 9s + 123456us);
    const tern::Date beforeEpoch = at(1969y / 12 / 31, 23h + 59min + 59s + 999999us);
    {
        SettingsStore store(qPath(settingsPath()));
        store.setInteger("int.max", std::numeric_limits<std::int64_t>::max());
        store.setInteger("int.min", std::numeric_limits<std::int64_t>::min());
        store.setInteger("int.zero", 0);
        store.setBoolean("bool.true", true);
        store.setBoolean("bool.false", false);
        store.setString("string.plain", "metadataOnly");
        store.setString("string.at", "@not a byte array");
        store.setString("string.empty", "");
        store.setString("string.unicode", "caf\xc3\xa9 \xe2\x9c\x93");
        store.setDate("date.micros", withMicros);
        store.setDate("date.beforeEpoch", beforeEpoch);
        store.setData("data.bytes", bytes);
        store.setData("data.empty", {});
    }
    auto check = [&](const SettingsStore& store, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(store.integer("int.max"), std::numeric_limits<std::int64_t>::max());
        EXPECT_EQ(store.integer("int.min"), std::numeric_limits<std::int64_t>::min());
        EXPECT_EQ(store.integer("int.zero"), 0);
        EXPECT_EQ(store.boolean("bool.true"), true);
        EXPECT_EQ(store.boolean("bool.false"), false);
        EXPECT_EQ(store.string("string.plain"), "metadataOnly");
        EXPECT_EQ(store.string("string.at"), "@not a byte array");
        EXPECT_EQ(store.string("string.empty"), "");
        EXPECT_EQ(store.string("string.unicode"), "caf\xc3\xa9 \xe2\x9c\x93");
        EXPECT_EQ(store.date("date.micros"), withMicros);
        EXPECT_EQ(store.date("date.beforeEpoch"), beforeEpoch);
        EXPECT_EQ(store.data("data.bytes"), bytes);
        EXPECT_EQ(store.data("data.empty"), tern::Bytes{});
        // Kinds that do not convert stay absent, before and after a restart alike.
        EXPECT_EQ(store.integer("bool.true"), std::nullopt);
        EXPECT_EQ(store.boolean("int.zero"), std::nullopt);
        EXPECT_EQ(store.integer("string.plain"), std::nullopt);
        EXPECT_EQ(store.date("string.plain"), std::nullopt);
        EXPECT_EQ(store.data("string.plain"), std::nullopt);
        EXPECT_EQ(store.string("data.bytes"), std::nullopt);
        EXPECT_EQ(store.integer("date.micros"), std::nullopt);
        EXPECT_EQ(store.string("int.zero"), "0");
        EXPECT_EQ(store.string("bool.true"), "true");
    };
    check(SettingsStore(qPath(settingsPath())), "new store on the same file");
    check(*reopenedAfterRestart(), "after a restart");
}

struct RawValueCase {
    const char* raw; // as it stands in the INI file
    std::optional<std::int64_t> integer;
    std::optional<bool> boolean;
    std::optional<std::string> string;
};

TEST_F(SettingsStoreTest, TextInTheFileConvertsOnlyWhenItIsThatType) {
    const std::vector<RawValueCase> cases = {
        {"42", 42, std::nullopt, "42"},
        {"-7", -7, std::nullopt, "-7"},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), std::nullopt,
         "9223372036854775807"},
        {"9223372036854775808", std::nullopt, std::nullopt, "9223372036854775808"},
        {"4.5", std::nullopt, std::nullopt, "4.5"},
        {"abc", std::nullopt, std::nullopt, "abc"},
        {"true", std::nullopt, true, "true"},
        {"false", std::nullopt, false, "false"},
        {"1", 1, std::nullopt, "1"},
        {"", std::nullopt, std::nullopt, ""},
    };
    std::string content = "[General]\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        content += "k" + std::to_string(i) + "=" + cases[i].raw + "\n";
    }
    writeFile(content);
    SettingsStore store(qPath(settingsPath()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string key = "k" + std::to_string(i);
        SCOPED_TRACE(cases[i].raw);
        EXPECT_TRUE(store.contains(key));
        EXPECT_EQ(store.integer(key), cases[i].integer);
        EXPECT_EQ(store.boolean(key), cases[i].boolean);
        EXPECT_EQ(store.string(key), cases[i].string);
        EXPECT_EQ(store.date(key), std::nullopt);
        EXPECT_EQ(store.data(key), std::nullopt);
    }
}

TEST_F(SettingsStoreTest, DatesReadFromTextOrFromAStoredDateTime) {
    {
        QSettings raw(qPath(settingsPath()), QSettings::IniFormat);
        raw.setValue(QStringLiteral("asDateTime"),
                     QDateTime::fromMSecsSinceEpoch(1709312709123, Qt::UTC));
        raw.setValue(QStringLiteral("wholeSeconds"), QStringLiteral("2024-03-01T17:05:09Z"));
        raw.setValue(QStringLiteral("millis"), QStringLiteral("2024-03-01T17:05:09.123Z"));
        for (const char* bad : {"2024-03-01T17:05:09.Z", "2024-03-01T17:05:09.1234567Z",
                                "2024-03-01T17:05:09.12a456Z", "2024-03-01T17:05:09.123456",
                                "2024-02-30T00:00:00Z"}) {
            raw.setValue(QString::fromUtf8(bad), QString::fromUtf8(bad));
        }
    }
    const auto store = std::make_unique<SettingsStore>(qPath(settingsPath()));
    const tern::Date expected = at(2024y / 3 / 1, 17h + 5min + 9s);
    EXPECT_EQ(store->date("asDateTime"), expected + 123ms);
    EXPECT_EQ(store->date("wholeSeconds"), expected);
    EXPECT_EQ(store->date("millis"), expected + 123ms);
    for (const char* bad :
         {"2024-03-01T17:05:09.Z", "2024-03-01T17:05:09.1234567Z", "2024-03-01T17:05:09.12a456Z",
          "2024-03-01T17:05:09.123456", "2024-02-30T00:00:00Z"}) {
        EXPECT_EQ(store->date(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(reopenedAfterRestart()->date("asDateTime"), expected + 123ms);
}

TEST_F(SettingsStoreTest, OverwriteAndRemoveReachTheFile) {
    SettingsStore store(qPath(settingsPath()));
    store.setInteger("messages.rowid.watermark", 10);
    store.setInteger("messages.rowid.watermark", 20);
    store.setString("collection.mode", "withBodies");
    store.remove("collection.mode");
    EXPECT_FALSE(store.contains("collection.mode"));
    ASSERT_FALSE(awaitOutcome(store.durable()).error);

    const auto restarted = reopenedAfterRestart();
    EXPECT_EQ(restarted->integer("messages.rowid.watermark"), 20);
    EXPECT_FALSE(restarted->contains("collection.mode"));
    EXPECT_EQ(restarted->string("collection.mode"), std::nullopt);
}

// Cursors, counts and choices are the user's own: the file is user-only whatever the umask.
TEST_F(SettingsStoreTest, TheFileIsReadableByTheUserOnly) {
    const mode_t previous = ::umask(022);
    SettingsStore store(qPath(settingsPath()));
    store.setInteger("messages.rowid.watermark", 10);
    ASSERT_FALSE(awaitOutcome(store.durable()).error);
    store.setInteger("messages.rowid.watermark", 11);
    ASSERT_FALSE(awaitOutcome(store.durable()).error);
    ::umask(previous);
    EXPECT_EQ(fs::status(settingsPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A write goes to memory at once and to the disk behind the caller: with the file held from being
// written, a setter still returns at once and its value reads back.
TEST_F(SettingsStoreTest, AWriteDoesNotWaitForTheDisk) {
    SettingsStore store(qPath(settingsPath()));
    HeldSettingsFile held(qPath(settingsPath()));
    held.releaseAfter(1500ms);

    const auto started = steady_clock::now();
    store.setInteger("messages.backfill.cursor", 500);
    store.setBoolean("messages.backfill.done", true);
    const auto took = steady_clock::now() - started;

    EXPECT_LT(took, 1s) << "the setters waited for the disk";
    EXPECT_EQ(store.integer("messages.backfill.cursor"), 500);
    EXPECT_EQ(store.boolean("messages.backfill.done"), true);
    EXPECT_FALSE(fs::exists(settingsPath())) << "nothing could reach the disk yet";
    store.flush();
    EXPECT_EQ(reopenedAfterRestart()->integer("messages.backfill.cursor"), 500);
}

// durable() completes only once the write is in the file.
TEST_F(SettingsStoreTest, AnAwaitedWriteIsOnDiskWhenTheAwaitCompletes) {
    SettingsStore store(qPath(settingsPath()));
    store.setInteger("messages.rowid.watermark", 1);
    ASSERT_FALSE(awaitOutcome(store.durable()).error);
    HeldSettingsFile held(qPath(settingsPath()));

    store.setInteger("messages.rowid.watermark", 2);
    std::optional<TaskOutcome<void>> outcome;
    QCoro::Task<void> awaiting = keepOutcome(store.durable(), &outcome);
    QTest::qWait(300);
    EXPECT_FALSE(outcome) << "the await completed while the file could not be written";
    EXPECT_EQ(reopenedAfterRestart()->integer("messages.rowid.watermark"), 1);

    held.release();
    ASSERT_TRUE(QTest::qWaitFor([&outcome] { return outcome.has_value(); }, 10000));
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(reopenedAfterRestart()->integer("messages.rowid.watermark"), 2);
}

// Writes queued while the disk is held reach it as they were made, one after the other.
TEST_F(SettingsStoreTest, QueuedWritesReachTheDiskInTheOrderTheyWereMade) {
    SettingsStore store(qPath(settingsPath()));
    store.setInteger("kept", 1);
    store.setInteger("removed", 1);
    store.setString("group/child", "gone with its group");
    ASSERT_FALSE(awaitOutcome(store.durable()).error);
    HeldSettingsFile held(qPath(settingsPath()));

    store.setInteger("kept", 2);
    store.remove("kept");
    store.setInteger("kept", 3);
    store.setInteger("removed", 2);
    store.remove("removed");
    store.remove("group");
    store.setString("added", "after the removals");
    store.setInteger("kept", 4);
    const auto check = [](const SettingsStore& read, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(read.integer("kept"), 4);
        EXPECT_FALSE(read.contains("removed"));
        EXPECT_FALSE(read.contains("group/child"));
        EXPECT_EQ(read.string("added"), "after the removals");
    };
    check(store, "in memory, at once");
    held.release();
    ASSERT_FALSE(awaitOutcome(store.durable()).error);
    check(*reopenedAfterRestart(), "on disk");
}

// A failure goes to whoever awaits the write, or to the next wait when nobody did; the write is
// undone, and the writes after it report their own outcome.
TEST_F(SettingsStoreTest, AFailedWriteIsReportedToTheNextWaitAndUndone) {
    // A regular file where the settings folder should be: nothing can be written below it, even
    // for root.
    const fs::path blocked = m_directory / "blocked";
    std::ofstream(blocked) << "not a folder";
    const fs::path path = blocked / "settings.conf";
    SettingsStore store(qPath(path));

    store.setInteger("messages.backfill.cursor", 5);
    const auto failed = awaitOutcome(store.durable());
    ASSERT_TRUE(threw<SettingsError>(failed));
    try {
        std::rethrow_exception(failed.error);
    } catch (const SettingsError& error) {
        EXPECT_EQ(error.description(),
                  "Could not save the setting \"messages.backfill.cursor\" to " + path.string() +
                      ".");
    }
    EXPECT_FALSE(store.contains("messages.backfill.cursor")) << "undone, as the file has it";
    EXPECT_FALSE(awaitOutcome(store.durable()).error) << "told once";

    // A wait given a mark hears of the failures after it, one without of the earliest not told.
    store.setString("collection.mode", "withBodies");
    const DurableDefaults::Mark mark = store.mark();
    store.setString("collection.scope", "allThreads");
    const auto failureOf = [&store](DurableDefaults::Mark since) -> std::string {
        try {
            store.flush(since);
        } catch (const SettingsError& error) {
            return error.description();
        }
        return "no failure";
    };
    EXPECT_EQ(failureOf(mark),
              "Could not save the setting \"collection.scope\" to " + path.string() + ".");
    EXPECT_EQ(failureOf(0),
              "Could not save the setting \"collection.mode\" to " + path.string() + ".");
    EXPECT_EQ(failureOf(0), "no failure");

    // Nobody waits for this one: the next wait hears of it, though its own write goes through.
    store.setBoolean("startAtLogin", true);
    ASSERT_TRUE(QTest::qWaitFor([&store] { return !store.contains("startAtLogin"); }, 10000));
    fs::remove(blocked);
    fs::create_directory(blocked);
    store.setInteger("messages.backfill.done", 1);
    EXPECT_TRUE(threw<SettingsError>(awaitOutcome(store.durable())));
    EXPECT_FALSE(awaitOutcome(store.durable()).error);

    const SettingsStore reread(qPath(path));
    EXPECT_EQ(reread.integer("messages.backfill.done"), 1);
    EXPECT_FALSE(reread.contains("messages.backfill.cursor")) << "an undone write stays undone";
    EXPECT_FALSE(reread.contains("startAtLogin"));
}

// A process killed right after an await finds, once restarted, at least what it awaited, and never
// a later write without the earlier ones.
TEST_F(SettingsStoreTest, AProcessKilledRightAfterAnAwaitKeepsWhatItAwaited) {
    for (const std::int64_t killAfter : {1, 25, 200}) {
        SCOPED_TRACE(killAfter);
        const fs::path path = m_directory / ("killed-" + std::to_string(killAfter) + ".conf");
        QProcess writer;
        writer.start(QStringLiteral(VUVO_SETTINGS_CRASH_HELPER), {qPath(path)});
        ASSERT_TRUE(writer.waitForStarted());
        std::int64_t durable = 0;
        QByteArray pending;
        while (durable < killAfter) {
            if (!writer.canReadLine()) {
                ASSERT_TRUE(writer.waitForReadyRead(10000)) << "the writer stopped writing";
                continue;
            }
            const QByteArray line = writer.readLine().trimmed();
            ASSERT_TRUE(line.startsWith("durable ")) << line.toStdString();
            durable = line.mid(8).toLongLong();
        }
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished());

        const SettingsStore restarted(qPath(path));
        const auto first = restarted.integer("z.first");
        const auto second = restarted.integer("a.second");
        ASSERT_TRUE(first && second);
        EXPECT_GE(*second, durable);
        EXPECT_TRUE(*first == *second || *first == *second + 1)
            << "z.first " << *first << ", a.second " << *second;
    }
}

TEST_F(SettingsStoreTest, AFailedWriteLeavesWhatReadsGiveAsTheFileHasIt) {
    const fs::path folder = m_directory / "settings";
    fs::create_directory(folder);
    const fs::path path = folder / "settings.conf";
    SettingsStore store(qPath(path));
    store.setInteger("messages.backfill.cursor", 5);
    store.flush();

    // The folder becomes a file: no write reaches the settings any more.
    fs::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    store.setInteger("messages.backfill.cursor", 6);
    store.setBoolean("startAtLogin", true);
    const DurableDefaults::Mark beforeRemoval = store.mark();
    store.remove("messages.backfill.cursor");
    try {
        store.flush(beforeRemoval);
        ADD_FAILURE() << "the flush did not throw";
    } catch (const SettingsError& error) {
        EXPECT_EQ(error.description(), "Could not remove the setting \"messages.backfill.cursor\" "
                                       "from " +
                                           path.string() + ".");
    }
    EXPECT_THROW(store.flush(), SettingsError) << "the writes before it failed as well";
    EXPECT_EQ(store.integer("messages.backfill.cursor"), 5);
    EXPECT_EQ(store.boolean("startAtLogin"), std::nullopt);
    EXPECT_TRUE(store.contains("messages.backfill.cursor"));
}

// QSettings instances of one process share the parsed file: a failed write left in it would go
// to the disk with the next write that succeeds.
TEST_F(SettingsStoreTest, AnUndoneWriteDoesNotReachTheFileWithALaterOne) {
    const fs::path folder = m_directory / "settings";
    const fs::path away = m_directory / "settings-away";
    fs::create_directory(folder);
    const fs::path path = folder / "settings.conf";
    SettingsStore store(qPath(path));
    store.setInteger("messages.backfill.cursor", 5);
    store.flush();

    // The folder goes away for a while, a file in its place.
    fs::rename(folder, away);
    std::ofstream(folder) << "not a folder";
    store.setInteger("messages.backfill.cursor", 6);
    EXPECT_THROW(store.flush(), SettingsError);
    fs::remove(folder);
    fs::rename(away, folder);

    store.setInteger("messages.rowid.watermark", 7);
    ASSERT_NO_THROW(store.flush());
    const auto restarted = reopenedAfterRestartFrom(path);
    EXPECT_EQ(restarted->integer("messages.backfill.cursor"), 5);
    EXPECT_EQ(restarted->integer("messages.rowid.watermark"), 7);
}

TEST(SettingsStoreStandardTest, NamesTheFileAfterTheApplicationIdentifier) {
    // The test main points XDG_CONFIG_HOME into a temporary folder; test mode moves it below.
    const auto store = SettingsStore::openStandard(QStringLiteral("com.example.FakeAgent"));
    store->setBoolean("startAtLogin", true);
    store->flush();
    EXPECT_TRUE(store->fileName().endsWith(QStringLiteral("/example.com/FakeAgent.conf")))
        << store->fileName().toStdString();
    EXPECT_TRUE(QFile::exists(store->fileName()));
    EXPECT_EQ(SettingsStore(store->fileName()).boolean("startAtLogin"), true);
}

} // namespace
} // namespace vuvo
