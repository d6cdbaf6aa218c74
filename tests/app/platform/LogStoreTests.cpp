#include "VuvoVuvad/platform/Log.h"
#include "VuvoVuvad/platform/LogStore.h"
#include "VuvoVuvad/platform/MemoryLogSink.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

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
