#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/log/SubsystemLogSink.h"
#include "core/support/Error.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace vuvo {
namespace {

namespace fs = std::filesystem;

const QString subsystem = QStringLiteral("com.example.FakeAgent");

QString qPath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

LogStore::Options quiet(qint64 maxFileBytes = 2 * 1024 * 1024,
                        qint64 maxTotalBytes = 10 * 1024 * 1024) {
    LogStore::Options options;
    options.maxFileBytes = maxFileBytes;
    options.maxTotalBytes = maxTotalBytes;
    options.mirrorFd = -1;
    return options;
}

QList<QByteArray> fileLines(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = file.readAll().split('\n');
    EXPECT_TRUE(lines.isEmpty() || lines.back().isEmpty()) << "last line not ended";
    if (!lines.isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

fs::perms permissionsOf(const QString& path) {
    return fs::status(path.toStdString()).permissions() & fs::perms::mask;
}

class LogStoreTest : public ::testing::Test {
protected:
    QString logDirectory() const { return qPath(m_directory / "state" / "vuvovuvad" / "log"); }

    // An earlier run's file of `bytes` bytes; pid 0 is never a live process.
    void writeEarlierRun(const std::string& start, qint64 bytes, const std::string& suffix = "") {
        fs::create_directories(logDirectory().toStdString());
        std::ofstream(logDirectory().toStdString() + "/" + start + "-0.jsonl" + suffix)
            << std::string(static_cast<std::size_t>(bytes), 'x');
    }

    tern::testing::TemporaryDirectory m_directory;
};

TEST_F(LogStoreTest, EachEntryIsOneJSONLineWithExactlyTheDocumentedKeys) {
    LogStore store(logDirectory(), subsystem, quiet());
    store.write(LogLevel::info, QStringLiteral("collector"), QStringLiteral("Scan started."));
    store.write(LogLevel::notice, QStringLiteral("cardwall"),
                QStringLiteral("Paused: \"fake\"\n\\ \t\x01 \u00e9."));
    store.write(LogLevel::error, QStringLiteral("auth"), QStringLiteral("Refresh failed."));

    const QList<QByteArray> lines = fileLines(store.currentFilePath());
    ASSERT_EQ(lines.size(), 3);
    const QRegularExpression isoMillis(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"));
    const QStringList levels = {QStringLiteral("info"), QStringLiteral("default"),
                                QStringLiteral("error")};
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QJsonParseError error{};
        const QJsonObject object = QJsonDocument::fromJson(lines[i], &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].toStdString();
        EXPECT_EQ(object.keys(),
                  (QStringList{QStringLiteral("category"), QStringLiteral("level"),
                               QStringLiteral("message"), QStringLiteral("pid"),
                               QStringLiteral("subsystem"), QStringLiteral("time")}));
        EXPECT_TRUE(isoMillis.match(object.value(u"time").toString()).hasMatch())
            << object.value(u"time").toString().toStdString();
        EXPECT_EQ(object.value(u"level").toString(), levels[i]);
        EXPECT_EQ(object.value(u"subsystem").toString(), subsystem);
        EXPECT_EQ(object.value(u"pid").toInteger(), ::getpid());
    }
    EXPECT_EQ(QJsonDocument::fromJson(lines[1]).object().value(u"message").toString(),
              QStringLiteral("Paused: \"fake\"\n\\ \t\x01 \u00e9."));

    const std::vector<LogStore::Entry> entries = store.entriesOfCurrentRun();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].level, LogLevel::notice);
    EXPECT_EQ(entries[1].category, QStringLiteral("cardwall"));
    EXPECT_EQ(entries[1].message, QStringLiteral("Paused: \"fake\"\n\\ \t\x01 \u00e9."));
    EXPECT_EQ(entries[1].subsystem, subsystem);
    EXPECT_EQ(entries[1].pid, ::getpid());
    EXPECT_EQ(entries[1].time.timeSpec(), Qt::UTC);
    EXPECT_LE(entries[0].time, entries[2].time);
    EXPECT_LE(qAbs(entries[2].time.msecsTo(QDateTime::currentDateTimeUtc())), 60'000);
}

TEST_F(LogStoreTest, OneFilePerRunInAFolderOnlyTheUserCanEnter) {
    LogStore store(logDirectory(), subsystem, quiet());
    store.write(LogLevel::info, QStringLiteral("lifecycle"), QStringLiteral("Started."));

    const QFileInfo file(store.currentFilePath());
    EXPECT_EQ(file.absolutePath(), logDirectory());
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^\d{8}T\d{6}\.\d{3}Z-%1\.jsonl$)").arg(::getpid()))
            .match(file.fileName())
            .hasMatch())
        << file.fileName().toStdString();
    EXPECT_EQ(permissionsOf(store.currentFilePath()),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(permissionsOf(logDirectory()), fs::perms::owner_all);
    EXPECT_EQ(permissionsOf(QFileInfo(logDirectory()).path()), fs::perms::owner_all);
    EXPECT_EQ(LogStore::runFiles(logDirectory()), QStringList{store.currentFilePath()});
}

TEST_F(LogStoreTest, TheDefaultFolderFollowsXDGStateHome) {
    // The test main sets XDG_STATE_HOME to <temporary>/state.
    EXPECT_TRUE(LogStore::defaultDirectory().endsWith(QStringLiteral("/state/vuvovuvad/log")))
        << LogStore::defaultDirectory().toStdString();
}

TEST_F(LogStoreTest, EarlierRunsAreDeletedOldestFirstDownToTheCap) {
    // Cap 100 bytes with a 20-byte file limit: earlier runs may keep 60 bytes.
    writeEarlierRun("20240101T000000.000Z", 30);
    writeEarlierRun("20240102T000000.000Z", 20);
    writeEarlierRun("20240102T000000.000Z", 15, ".1");
    writeEarlierRun("20240103T000000.000Z", 25);
    writeEarlierRun("20240104T000000.000Z", 5);
    std::ofstream(logDirectory().toStdString() + "/notes.txt") << std::string(500, 'x');

    LogStore store(logDirectory(), subsystem, quiet(20, 100));

    QStringList names;
    for (const QString& path : LogStore::runFiles(logDirectory())) {
        names.append(QFileInfo(path).fileName());
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("20240103T000000.000Z-0.jsonl"),
                                  QStringLiteral("20240104T000000.000Z-0.jsonl"),
                                  QFileInfo(store.currentFilePath()).fileName()}));
    EXPECT_TRUE(QFile::exists(logDirectory() + QStringLiteral("/notes.txt")));
}

TEST_F(LogStoreTest, ARunOfALiveProcessIsNotDeleted) {
    fs::create_directories(logDirectory().toStdString());
    const std::string live = logDirectory().toStdString() + "/20240101T000000.000Z-" +
                             std::to_string(::getpid()) + ".jsonl";
    std::ofstream(live) << std::string(1000, 'x');
    LogStore store(logDirectory(), subsystem, quiet(20, 100));
    EXPECT_TRUE(fs::exists(live));
}

TEST_F(LogStoreTest, AFullFileRotatesAndTheRunKeepsItsMostRecentEntries) {
    LogStore store(logDirectory(), subsystem, quiet(1000));
    for (int i = 0; i < 40; ++i) {
        store.write(LogLevel::info, QStringLiteral("collector"),
                    QStringLiteral("Batch %1 sent.").arg(i));
    }
    const QString rotated = store.currentFilePath() + QStringLiteral(".1");
    ASSERT_TRUE(QFile::exists(rotated));
    EXPECT_LE(QFileInfo(store.currentFilePath()).size(), 1000);
    EXPECT_LE(QFileInfo(rotated).size(), 1000);
    EXPECT_EQ(permissionsOf(store.currentFilePath()),
              fs::perms::owner_read | fs::perms::owner_write);

    const std::vector<LogStore::Entry> entries = store.entriesOfCurrentRun();
    ASSERT_FALSE(entries.empty());
    EXPECT_LT(entries.size(), 40u);
    // Consecutive and ending with the last one written.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].message,
                  QStringLiteral("Batch %1 sent.").arg(40 - entries.size() + i));
    }
    EXPECT_EQ(LogStore::runFiles(logDirectory()), (QStringList{rotated, store.currentFilePath()}));
}

TEST_F(LogStoreTest, EntriesFromManyThreadsStayWholeLines) {
    LogStore store(logDirectory(), subsystem, quiet());
    constexpr int threadCount = 8;
    constexpr int perThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < perThread; ++i) {
                store.write(LogLevel::info, QStringLiteral("worker"),
                            QStringLiteral("Thread %1 step %2 done.").arg(t).arg(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(fileLines(store.currentFilePath()).size(), threadCount * perThread);
    EXPECT_EQ(store.entriesOfCurrentRun().size(), std::size_t{threadCount * perThread});
}

TEST_F(LogStoreTest, TheMirrorGetsAReadableLineAndTheFileStaysJSON) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    LogStore::Options options = quiet();
    options.mirrorFd = pipeEnds[1];
    {
        LogStore store(logDirectory(), subsystem, options);
        store.write(LogLevel::notice, QStringLiteral("collector"),
                    QStringLiteral("Retrying\nsoon."));
    }
    ::close(pipeEnds[1]);
    char buffer[512] = {};
    const ssize_t read = ::read(pipeEnds[0], buffer, sizeof buffer - 1);
    ::close(pipeEnds[0]);
    ASSERT_GT(read, 0);
    const QString line = QString::fromUtf8(buffer, read);
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral(
                R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z default collector: Retrying\\nsoon\.\n$)"))
            .match(line)
            .hasMatch())
        << line.toStdString();
}

// The mirror is a terminal: a message quoting a backend's error, or a category, cannot steer it.
// The file keeps the text as it was logged.
TEST_F(LogStoreTest, TheMirrorShowsControlsEscaped) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    LogStore::Options options = quiet();
    options.mirrorFd = pipeEnds[1];
    const QString message = QStringLiteral("sign-in FAILED: \x1b[2J\u202eevil\u009b\x7f\r");
    std::vector<LogStore::Entry> entries;
    {
        LogStore store(logDirectory(), subsystem, options);
        store.write(LogLevel::error, QStringLiteral("a\x1b]0;t\x07"), message);
        entries = store.entriesOfCurrentRun();
    }
    ::close(pipeEnds[1]);
    char buffer[512] = {};
    const ssize_t read = ::read(pipeEnds[0], buffer, sizeof buffer - 1);
    ::close(pipeEnds[0]);
    ASSERT_GT(read, 0);
    const QByteArray line(buffer, read);
    EXPECT_TRUE(line.endsWith(" error a\\x1b]0;t\\x07: sign-in FAILED: "
                              "\\x1b[2J\\u202eevil\\u009b\\u007f\\r\n"))
        << line.toStdString();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, message);
}

TEST_F(LogStoreTest, AnotherSubsystemsEntriesGoToTheSameFile) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    LogStore::Options options = quiet();
    options.mirrorFd = pipeEnds[1];
    const QString updater = subsystem + QStringLiteral(".update");
    std::vector<LogStore::Entry> entries;
    {
        LogStore store(logDirectory(), subsystem, options);
        SubsystemLogSink sink(store, updater);
        EXPECT_EQ(sink.subsystem(), updater);
        store.write(LogLevel::info, QStringLiteral("collector"), QStringLiteral("Own."));
        Logger(sink, QStringLiteral("check")).error(QStringLiteral("Feed unreachable."));
        store.write(LogLevel::notice, QStringLiteral("org.example.Other"), QStringLiteral("misc"),
                    QStringLiteral("Direct."));
        entries = store.entriesOfCurrentRun();
        EXPECT_EQ(LogStore::runFiles(logDirectory()), QStringList{store.currentFilePath()});
    }
    ::close(pipeEnds[1]);
    char buffer[1024] = {};
    const ssize_t read = ::read(pipeEnds[0], buffer, sizeof buffer - 1);
    ::close(pipeEnds[0]);

    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].subsystem, subsystem);
    EXPECT_EQ(entries[1].subsystem, updater);
    EXPECT_EQ(entries[1].category, QStringLiteral("check"));
    EXPECT_EQ(entries[1].level, LogLevel::error);
    EXPECT_EQ(entries[1].message, QStringLiteral("Feed unreachable."));
    EXPECT_EQ(entries[2].subsystem, QStringLiteral("org.example.Other"));
    EXPECT_EQ(entries[2].category, QStringLiteral("misc"));

    // The mirror names a foreign subsystem; the application's own entries stay as they were.
    ASSERT_GT(read, 0);
    const QStringList lines =
        QString::fromUtf8(buffer, read).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" info collector: Own.")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" error ") + updater +
                                  QStringLiteral("/check: Feed unreachable.")))
        << lines[1].toStdString();
}

TEST_F(LogStoreTest, ReadingSinceADateSkipsEarlierLinesInEveryShape) {
    LogStore store(logDirectory(), subsystem, quiet());
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(1709294400123, Qt::UTC);
    const auto line = [](const QDateTime& time, const char* message) {
        return QByteArray(R"({"time":")") + time.toString(Qt::ISODateWithMs).toLatin1() +
               R"(","level":"info","subsystem":"s","category":"c","pid":7,"message":")" + message +
               "\"}\n";
    };
    QByteArray content;
    content += line(from.addMSecs(-1), "before");
    content += line(from, "at");
    // Keys in another order, and a time with an offset: decoded and compared as dates.
    content +=
        R"({"message":"reordered before","time":"2024-03-01T11:59:59.000Z","level":"info","subsystem":"s","category":"c","pid":7})"
        "\n";
    content +=
        R"({"message":"reordered after","time":"2024-03-01T13:00:00.200+01:00","level":"info","subsystem":"s","category":"c","pid":7})"
        "\n";
    content += line(from.addSecs(-3600), "clock went back");
    content += "not a line\n";
    content += line(from.addSecs(1), "after");
    content += line(from.addSecs(2), "cut short").chopped(6);
    {
        QFile file(store.currentFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        ASSERT_EQ(file.write(content), content.size());
    }
    QStringList messages;
    for (const LogStore::Entry& entry : store.entriesOfCurrentRunSince(from)) {
        messages.append(entry.message);
    }
    EXPECT_EQ(messages, (QStringList{QStringLiteral("at"), QStringLiteral("reordered after"),
                                     QStringLiteral("after")}));
    EXPECT_EQ(store.entriesOfCurrentRunSince(from.addSecs(-7200)), store.entriesOfCurrentRun());
}

// A read from a date skips earlier lines of write()'s shape by their leading bytes alone. A line
// that begins that way but whose decoded time is another one is not a line write() produced: it
// is read neither way, so the two ways of reading always agree.
TEST_F(LogStoreTest, ALineThatBeginsLikeOursButHoldsAnotherTimeIsNotRead) {
    struct Case {
        const char* name;
        const char* line;
    };
    const std::vector<Case> cases{
        {"a second time key",
         R"({"time":"2024-03-01T12:00:00.000Z","level":"info","subsystem":"s","category":"c","pid":7,"message":"m","time":"2100-01-01T00:00:00.000Z"})"},
        {"a second time key written with an escape",
         R"({"time":"2024-03-01T12:00:00.000Z","level":"info","subsystem":"s","category":"c","pid":7,"message":"m","time":"2100-01-01T00:00:00.000Z"})"},
        {"an hour of 24, the next day",
         R"({"time":"2024-03-01T24:00:00.000Z","level":"info","subsystem":"s","category":"c","pid":7,"message":"m"})"},
    };
    const QDateTime from =
        QDateTime::fromString(QStringLiteral("2024-03-02T00:00:00.000Z"), Qt::ISODateWithMs);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        LogStore store(logDirectory(), subsystem, quiet());
        {
            QFile file(store.currentFilePath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            const QByteArray content = QByteArray(testCase.line) + '\n';
            ASSERT_EQ(file.write(content), content.size());
        }
        EXPECT_TRUE(store.entriesOfCurrentRun().empty());
        EXPECT_TRUE(store.entriesOfCurrentRunSince(from).empty());
        EXPECT_FALSE(LogStore::parseLine(testCase.line));
    }
}

TEST_F(LogStoreTest, ReadingSinceADateCoversTheRotatedPart) {
    LogStore store(logDirectory(), subsystem, quiet(1000));
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    for (int i = 0; i < 40; ++i) {
        store.write(LogLevel::info, QStringLiteral("collector"),
                    QStringLiteral("Batch %1 sent.").arg(i));
    }
    ASSERT_TRUE(QFile::exists(store.currentFilePath() + QStringLiteral(".1")));
    const std::vector<LogStore::Entry> all = store.entriesOfCurrentRun();
    // More than the current file alone holds: the rotated part is read too.
    EXPECT_GT(all.size(), LogStore::readFile(store.currentFilePath()).size());
    EXPECT_EQ(store.entriesOfCurrentRunSince(before), all);
    EXPECT_TRUE(
        store.entriesOfCurrentRunSince(QDateTime::currentDateTimeUtc().addSecs(60)).empty());
}

TEST_F(LogStoreTest, ReadingSinceADateReportsAnUnreadableLog) {
    struct Case {
        const char* name;
        bool replaceByFolder;
        QString expectedStart;
        QString expectedEnd;
    };
    const std::vector<Case> cases = {
        {"missing", false, QStringLiteral("Could not open the log file "),
         QStringLiteral(": No such file or directory.")},
        {"a folder", true, QStringLiteral("Could not read the log file "),
         QStringLiteral(": Is a directory.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tern::testing::TemporaryDirectory directory;
        LogStore store(qPath(directory.path()), subsystem, quiet());
        store.write(LogLevel::info, QStringLiteral("collector"), QStringLiteral("Written."));
        ASSERT_TRUE(QFile::remove(store.currentFilePath()));
        if (c.replaceByFolder) {
            ASSERT_TRUE(QDir().mkdir(store.currentFilePath()));
        }
        try {
            store.entriesOfCurrentRunSince(QDateTime::currentDateTimeUtc().addSecs(-60));
            ADD_FAILURE() << "no error";
        } catch (const tern::FileSystemError& error) {
            const QString description = QString::fromStdString(error.description());
            EXPECT_TRUE(description.startsWith(c.expectedStart + store.currentFilePath()))
                << error.description();
            EXPECT_TRUE(description.endsWith(c.expectedEnd)) << error.description();
        }
        // The reading that does not report errors still returns nothing.
        EXPECT_TRUE(store.entriesOfCurrentRun().empty());
    }
}

TEST(LogStoreParseTest, OnlyCompleteEntriesParse) {
    const QByteArray good =
        R"({"time":"2024-03-01T12:00:00.123Z","level":"default","subsystem":"s","category":"c","pid":7,"message":"m"})";
    const auto entry = LogStore::parseLine(good + "\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->time, QDateTime::fromMSecsSinceEpoch(1709294400123, Qt::UTC));
    EXPECT_EQ(entry->level, LogLevel::notice);
    EXPECT_EQ(entry->pid, 7);

    const std::vector<QByteArray> bad = {
        good.left(good.size() - 5), // cut short by a crash
        "",
        "[]",
        QByteArray(good).replace("\"default\"", "\"debug\""),
        QByteArray(good).replace("\"pid\":7", "\"pid\":\"7\""),
        QByteArray(good).replace("2024-03-01T12:00:00.123Z", "yesterday"),
        QByteArray(good).replace(",\"message\":\"m\"", ""),
    };
    for (const QByteArray& line : bad) {
        EXPECT_EQ(LogStore::parseLine(line), std::nullopt) << line.toStdString();
    }
}

TEST(LoggerTest, WritesItsCategoryAndLevelToTheSink) {
    MemoryLogSink sink;
    const Logger logger(sink, QStringLiteral("contacts"));
    logger.info(QStringLiteral("a"));
    logger.notice(QStringLiteral("b"));
    logger.error(QStringLiteral("c"));
    EXPECT_EQ(sink.entries(),
              (std::vector<MemoryLogSink::Entry>{
                  {LogLevel::info, QStringLiteral("contacts"), QStringLiteral("a")},
                  {LogLevel::notice, QStringLiteral("contacts"), QStringLiteral("b")},
                  {LogLevel::error, QStringLiteral("contacts"), QStringLiteral("c")},
              }));
    EXPECT_EQ(sink.messages(QStringLiteral("contacts")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_TRUE(sink.messages(QStringLiteral("auth")).isEmpty());
}

TEST(LogLevelTest, NamesRoundTrip) {
    for (const LogLevel level : {LogLevel::info, LogLevel::notice, LogLevel::error}) {
        EXPECT_EQ(logLevelFromString(toString(level)), level);
    }
    EXPECT_EQ(toString(LogLevel::notice), QStringLiteral("default"));
    EXPECT_EQ(logLevelFromString(u"notice"), std::nullopt);
}

} // namespace
} // namespace vuvo
