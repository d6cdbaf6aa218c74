#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/log/LogReader.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/log/SubsystemLogSink.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <memory>
#include <unistd.h>

namespace vuvo {
namespace {

using namespace std::chrono_literals;

const QString collector = QStringLiteral("collector");

LogStore::Options quiet() {
    LogStore::Options options;
    options.mirrorFd = -1;
    return options;
}

QString localText(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Whole milliseconds, as the log keeps them.
QDateTime secondsAgo(double seconds) {
    return QDateTime::fromMSecsSinceEpoch(
        QDateTime::currentMSecsSinceEpoch() - static_cast<qint64>(seconds * 1000), Qt::UTC);
}

QStringList messagesOf(const QList<LogReader::Entry>& entries) {
    QStringList messages;
    for (const LogReader::Entry& entry : entries) {
        messages.append(entry.message);
    }
    return messages;
}

QSet<QString> keysOf(const QList<LogReader::Entry>& entries) {
    QSet<QString> keys;
    for (const LogReader::Entry& entry : entries) {
        keys.insert(LogReader::deduplicationKey(entry));
    }
    return keys;
}

class LogReaderTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    // One line in the store's own format with a time of the test's choosing (the store stamps
    // its entries with the time of writing). Messages here need no JSON escaping.
    void appendLine(const QDateTime& time, LogLevel level, const QString& category,
                    const QString& message, const QString& subsystem = {}) {
        QFile file(m_store.currentFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        const QString line =
            QStringLiteral(
                R"({"time":"%1","level":"%2","subsystem":"%3","category":"%4","pid":%5,"message":"%6"})")
                .arg(time.toUTC().toString(Qt::ISODateWithMs), toString(level),
                     subsystem.isEmpty() ? LogReader::applicationSubsystem() : subsystem, category,
                     QString::number(::getpid()), message) +
            QLatin1Char('\n');
        ASSERT_EQ(file.write(line.toUtf8()), line.toUtf8().size());
    }

    // Lets the reader run its next read: starts the loop, or lets its one-second wait pass, and
    // returns once the loop waits again.
    void drainOnce() {
        const std::size_t before = m_clock.sleepLog().size();
        if (!m_reader.isStreaming()) {
            m_reader.startStreaming();
        } else {
            m_clock.advance(1s);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_clock.sleepLog().size() > before; }, 10'000));
        EXPECT_EQ(m_clock.pendingSleeps(), 1u);
    }

    // Stops streaming and waits for the loop to end, so that nothing is left running on the
    // clock and the store when the fixture goes.
    void stop() {
        QSignalSpy finished(&m_reader, &LogReader::pumpFinished);
        const bool wasStreaming = m_reader.isStreaming();
        m_reader.stopStreaming();
        if (wasStreaming) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 10'000));
        }
    }

    QStringList recentLines(int minutes) {
        return QCoro::waitFor(LogReader::recentLines(m_store, minutes));
    }

    tern::testing::TemporaryDirectory m_directory;
    LogStore m_store{QString::fromStdString((m_directory / "log").string()),
                     LogReader::applicationSubsystem(), quiet()};
    VirtualClock m_clock;
    LogReader m_reader{m_store, m_clock};
};

TEST(LogReaderKeyTest, DateAsShortestSecondsThenCategoryAndMessage) {
    struct Case {
        qint64 msecs;
        QString key;
    };
    const std::vector<Case> cases = {
        {1709294400123, QStringLiteral("1709294400.123|collector|Scan done.")},
        {1709294400500, QStringLiteral("1709294400.5|collector|Scan done.")},
        {1709294400000, QStringLiteral("1709294400|collector|Scan done.")},
    };
    for (const Case& c : cases) {
        const LogReader::Entry entry{QUuid::createUuid(),
                                     QDateTime::fromMSecsSinceEpoch(c.msecs, Qt::UTC),
                                     LogLevel::info, collector, QStringLiteral("Scan done.")};
        EXPECT_EQ(LogReader::deduplicationKey(entry), c.key);
    }
}

TEST_F(LogReaderTest, StartsEmpty) {
    EXPECT_TRUE(m_reader.entries().isEmpty());
    EXPECT_EQ(m_reader.failure(), std::nullopt);
    EXPECT_FALSE(m_reader.isStreaming());
    EXPECT_TRUE(m_reader.seen().isEmpty());
    EXPECT_EQ(m_reader.cursor(), std::nullopt);
    EXPECT_EQ(m_reader.plainText(), QString());
}

TEST_F(LogReaderTest, EntriesWithEqualTimeCategoryAndMessageCountOnce) {
    const QDateTime time = secondsAgo(60);
    appendLine(time, LogLevel::info, collector, QStringLiteral("Batch sent."));
    appendLine(time, LogLevel::info, collector, QStringLiteral("Batch sent."));
    // Differing in one part each: all kept.
    appendLine(time, LogLevel::info, collector, QStringLiteral("Batch acknowledged."));
    appendLine(time, LogLevel::info, QStringLiteral("auth"), QStringLiteral("Batch sent."));
    appendLine(time.addMSecs(1), LogLevel::info, collector, QStringLiteral("Batch sent."));
    drainOnce();
    EXPECT_EQ(messagesOf(m_reader.entries()),
              (QStringList{QStringLiteral("Batch sent."), QStringLiteral("Batch sent."),
                           QStringLiteral("Batch acknowledged."), QStringLiteral("Batch sent.")}));
    EXPECT_EQ(m_reader.entries().front().date, time.addMSecs(1));
    EXPECT_EQ(m_reader.cursor(), time.addMSecs(1));
    EXPECT_EQ(m_reader.seen(), keysOf(m_reader.entries()));

    // The next read starts at the cursor and sees the newest entry again, and a repeat of an
    // earlier one arrives: neither is new.
    QSignalSpy changed(&m_reader, &LogReader::entriesChanged);
    appendLine(time.addMSecs(1), LogLevel::info, collector, QStringLiteral("Batch sent."));
    drainOnce();
    EXPECT_EQ(m_reader.entries().size(), 4);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(LogReaderTest, KeepsTheNewest2000AndExactlyTheirKeys) {
    const QDateTime start = secondsAgo(3000);
    for (int i = 0; i < 2050; ++i) {
        appendLine(start.addSecs(i), LogLevel::info, collector,
                   QStringLiteral("Batch %1 sent.").arg(i));
    }
    drainOnce();
    ASSERT_EQ(m_reader.entries().size(), 2000);
    EXPECT_EQ(m_reader.entries().front().message, QStringLiteral("Batch 2049 sent."));
    EXPECT_EQ(m_reader.entries().back().message, QStringLiteral("Batch 50 sent."));
    EXPECT_EQ(m_reader.seen(), keysOf(m_reader.entries()));
    EXPECT_EQ(m_reader.cursor(), start.addSecs(2049));

    // Newer entries push the oldest kept ones out, keys and all.
    for (int i = 2050; i < 2060; ++i) {
        appendLine(start.addSecs(i), LogLevel::info, collector,
                   QStringLiteral("Batch %1 sent.").arg(i));
    }
    drainOnce();
    ASSERT_EQ(m_reader.entries().size(), 2000);
    EXPECT_EQ(m_reader.entries().front().message, QStringLiteral("Batch 2059 sent."));
    EXPECT_EQ(m_reader.entries()[9].message, QStringLiteral("Batch 2050 sent."));
    EXPECT_EQ(m_reader.entries()[10].message, QStringLiteral("Batch 2049 sent."));
    EXPECT_EQ(m_reader.entries().back().message, QStringLiteral("Batch 60 sent."));
    EXPECT_EQ(m_reader.seen(), keysOf(m_reader.entries()));
    EXPECT_EQ(m_reader.cursor(), start.addSecs(2059));
}

TEST_F(LogReaderTest, TheUpdatersEntriesShowAsUpdateButKeepTheirCategoryInRecentLines) {
    SubsystemLogSink updaterSink(m_store, LogReader::updateSubsystem());
    Logger(m_store, collector).error(QStringLiteral("Upload failed."));
    Logger(updaterSink, QStringLiteral("check")).info(QStringLiteral("Feed checked."));
    drainOnce();

    ASSERT_EQ(m_reader.entries().size(), 2);
    EXPECT_EQ(m_reader.entries()[0].category, QStringLiteral("update"));
    EXPECT_EQ(m_reader.entries()[0].message, QStringLiteral("Feed checked."));
    EXPECT_EQ(m_reader.entries()[1].category, collector);
    const QStringList text = m_reader.plainText().split(QLatin1Char('\n'));
    ASSERT_EQ(text.size(), 2);
    EXPECT_TRUE(text[0].endsWith(QStringLiteral("  [collector] ERROR  Upload failed.")))
        << text[0].toStdString();
    EXPECT_TRUE(text[1].endsWith(QStringLiteral("  [update] info  Feed checked.")))
        << text[1].toStdString();

    const QStringList lines = recentLines(20);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("  [collector] Upload failed.")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("  [check] Feed checked.")))
        << lines[1].toStdString();
}

TEST_F(LogReaderTest, OtherSubsystemsAreLeftOut) {
    const QStringList foreign = {QStringLiteral("org.example.Other"),
                                 LogReader::applicationSubsystem() + QStringLiteral(".other"),
                                 LogReader::updateSubsystem() + QStringLiteral(".more"),
                                 LogReader::applicationSubsystem().toUpper()};
    for (const QString& subsystem : foreign) {
        m_store.write(LogLevel::error, subsystem, collector, QStringLiteral("Foreign entry."));
    }
    m_store.write(LogLevel::info, collector, QStringLiteral("Own entry."));
    drainOnce();
    EXPECT_EQ(messagesOf(m_reader.entries()), QStringList{QStringLiteral("Own entry.")});
    const QStringList lines = recentLines(20);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("Own entry.")));
}

TEST_F(LogReaderTest, TheFirstReadStartsFourHoursBack) {
    appendLine(secondsAgo(4 * 3600 + 60), LogLevel::info, collector, QStringLiteral("Too old."));
    appendLine(secondsAgo(4 * 3600 - 60), LogLevel::info, collector, QStringLiteral("Recent."));
    drainOnce();
    EXPECT_EQ(messagesOf(m_reader.entries()), QStringList{QStringLiteral("Recent.")});
}

TEST_F(LogReaderTest, PlainTextIsOldestFirstWithDateCategoryAndLevel) {
    const QDateTime first = secondsAgo(120);
    const QDateTime second = secondsAgo(60);
    const QDateTime third = secondsAgo(30);
    appendLine(first, LogLevel::error, collector, QStringLiteral("Upload failed."));
    appendLine(second, LogLevel::notice, QStringLiteral("cardwall"), QStringLiteral("Paused."));
    appendLine(third, LogLevel::info, QStringLiteral("auth"), QStringLiteral("Signed in."));
    drainOnce();

    const QString text = m_reader.plainText();
    EXPECT_EQ(text, localText(first) + QStringLiteral("  [collector] ERROR  Upload failed.\n") +
                        localText(second) + QStringLiteral("  [cardwall] info  Paused.\n") +
                        localText(third) + QStringLiteral("  [auth] info  Signed in."));
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral(
                R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  \[collector\] ERROR  Upload failed\.\n)"))
            .match(text)
            .hasMatch())
        << text.toStdString();
}

TEST_F(LogReaderTest, RecentLinesKeepToTheWindow) {
    for (int i = 0; i < 3; ++i) {
        appendLine(secondsAgo(25 * 60 - i), LogLevel::info, collector,
                   QStringLiteral("Old %1.").arg(i));
    }
    std::vector<QDateTime> recent;
    for (int i = 0; i < 4; ++i) {
        recent.push_back(secondsAgo(19 * 60 - i));
        appendLine(recent.back(), i == 0 ? LogLevel::error : LogLevel::info, collector,
                   QStringLiteral("Recent %1.").arg(i));
    }
    const QStringList lines = recentLines(20);
    ASSERT_EQ(lines.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i], localText(recent[static_cast<std::size_t>(i)]) +
                                QStringLiteral("  [collector] Recent %1.").arg(i));
    }
    EXPECT_EQ(recentLines(30).size(), 7);
    EXPECT_TRUE(recentLines(10).isEmpty());
}

TEST_F(LogReaderTest, RecentLinesAreTheLast500InLogOrder) {
    const QDateTime start = secondsAgo(600);
    for (int i = 0; i < 600; ++i) {
        appendLine(start.addMSecs(i * 100), LogLevel::info, collector,
                   QStringLiteral("Batch %1 sent.").arg(i));
    }
    const QStringList lines = recentLines(20);
    ASSERT_EQ(lines.size(), 500);
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral("  [collector] Batch 100 sent.")))
        << lines.front().toStdString();
    EXPECT_TRUE(lines.back().endsWith(QStringLiteral("  [collector] Batch 599 sent.")))
        << lines.back().toStdString();
}

// Ways this run's file becomes unreadable, and how each is undone.
struct Breakage {
    const char* name;
    void (*breakFile)(const QString& path);
    void (*repairFile)(const QString& path);
};

const Breakage breakages[] = {
    {"moved away",
     [](const QString& path) { ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".away"))); },
     [](const QString& path) { ASSERT_TRUE(QFile::rename(path + QStringLiteral(".away"), path)); }},
    {"replaced by a folder",
     [](const QString& path) {
         ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".away")));
         ASSERT_TRUE(QDir().mkdir(path));
     },
     [](const QString& path) {
         ASSERT_TRUE(QDir().rmdir(path));
         ASSERT_TRUE(QFile::rename(path + QStringLiteral(".away"), path));
     }},
};

TEST_F(LogReaderTest, AReadErrorIsShownUntilTheNextSuccessfulRead) {
    for (const Breakage& breakage : breakages) {
        SCOPED_TRACE(breakage.name);
        const QString path = m_store.currentFilePath();
        m_store.write(LogLevel::info, collector, QStringLiteral("Before."));
        drainOnce();
        ASSERT_EQ(m_reader.failure(), std::nullopt);
        const qsizetype shown = m_reader.entries().size();

        QSignalSpy failureChanged(&m_reader, &LogReader::failureChanged);
        breakage.breakFile(path);
        drainOnce();
        ASSERT_TRUE(m_reader.failure());
        const QString failure = *m_reader.failure();
        EXPECT_TRUE(failure.startsWith(QStringLiteral("Could not ")) && failure.endsWith(u'.'))
            << failure.toStdString();
        EXPECT_EQ(m_reader.entries().size(), shown);
        EXPECT_TRUE(recentLines(20).isEmpty());

        // Still failing: the message stays as it is.
        drainOnce();
        EXPECT_EQ(m_reader.failure(), failure);
        EXPECT_EQ(failureChanged.count(), 1);

        breakage.repairFile(path);
        m_store.write(LogLevel::info, collector, QStringLiteral("After."));
        drainOnce();
        EXPECT_EQ(m_reader.failure(), std::nullopt);
        EXPECT_EQ(failureChanged.count(), 2);
        EXPECT_EQ(m_reader.entries().front().message, QStringLiteral("After."));
        EXPECT_FALSE(recentLines(20).isEmpty());
    }
}

TEST_F(LogReaderTest, PollingPicksUpNewEntriesEverySecondUntilStopped) {
    QSignalSpy streaming(&m_reader, &LogReader::isStreamingChanged);
    m_store.write(LogLevel::info, collector, QStringLiteral("First."));
    drainOnce();
    EXPECT_TRUE(m_reader.isStreaming());
    EXPECT_EQ(streaming.count(), 1);
    EXPECT_EQ(messagesOf(m_reader.entries()), QStringList{QStringLiteral("First.")});

    // A second start does not start a second loop.
    m_reader.startStreaming();
    m_store.write(LogLevel::info, collector, QStringLiteral("Second."));
    drainOnce();
    EXPECT_EQ(messagesOf(m_reader.entries()),
              (QStringList{QStringLiteral("Second."), QStringLiteral("First.")}));
    EXPECT_EQ(m_clock.sleepLog(), (std::vector<Clock::Duration>{1s, 1s}));

    QSignalSpy finished(&m_reader, &LogReader::pumpFinished);
    m_reader.stopStreaming();
    EXPECT_FALSE(m_reader.isStreaming());
    EXPECT_EQ(streaming.count(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 10'000));
    EXPECT_EQ(m_clock.pendingSleeps(), 0u);

    m_store.write(LogLevel::info, collector, QStringLiteral("Third."));
    m_clock.advance(10s);
    QTest::qWait(50);
    EXPECT_EQ(m_reader.entries().size(), 2);
    EXPECT_EQ(m_clock.sleepLog().size(), 2u);

    // Streaming again goes on from the cursor.
    drainOnce();
    EXPECT_EQ(messagesOf(m_reader.entries()),
              (QStringList{QStringLiteral("Third."), QStringLiteral("Second."),
                           QStringLiteral("First.")}));
}

TEST_F(LogReaderTest, TheLoopEndsWhenTheReaderGoes) {
    auto reader = std::make_unique<LogReader>(m_store, m_clock);
    reader->startStreaming();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_clock.pendingSleeps() == 1; }, 10'000));
    reader.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_clock.pendingSleeps() == 0; }, 10'000));
    m_clock.advance(10s);
    QTest::qWait(50);
    EXPECT_EQ(m_clock.sleepLog().size(), 1u);
}

} // namespace
} // namespace vuvo
