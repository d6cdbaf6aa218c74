#pragma once

#include "VuvoVuvad/log/Log.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <memory>
#include <optional>
#include <stop_token>

namespace vuvo {

class Clock;
class LogStore;

// This run's own log read back: the application's entries and the updater's, newest first, for
// the activity window (which streams them live) and the diagnostics upload after a scan (which
// takes the last minutes as plain lines). Reading never writes to the log.
//
// Main thread only. Reads run on the thread pool; every field changes on the main thread once a
// read is back. The polling loop holds the reader weakly and waits on the injected clock, so tests
// drive it on a virtual clock. The store (and the clock) must outlive the reader and any read it
// still has in flight: stop streaming and let the loop end (pumpFinished()) before destroying them.
class LogReader final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<vuvo::LogReader::Entry> entries READ entries NOTIFY entriesChanged)
    Q_PROPERTY(std::optional<QString> failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(bool isStreaming READ isStreaming NOTIFY isStreamingChanged)

public:
    // Our log knows three levels: info, notice ("default") and error. There is no debug or fault
    // level, so the plain-text labels are "ERROR" for errors and "info" for everything else.
    struct Entry {
        QUuid id; // fresh for every entry read
        QDateTime date;
        LogLevel level = LogLevel::info;
        // "update" for every entry of the updater's subsystem.
        QString category;
        QString message;
    };

    // How many entries stay in memory; older ones go, together with their keys.
    static constexpr qsizetype maxEntries = 2000;
    // How far back a reader with no cursor starts.
    static constexpr qint64 initialLookBackSeconds = 4 * 60 * 60;
    // How many lines recentLines() returns at most.
    static constexpr qsizetype maxRecentLines = 500;

    // The application's subsystem, the application identifier.
    static QString applicationSubsystem();
    // The updater's: the application identifier + ".update".
    static QString updateSubsystem();

    // Polls on a BootTimeClock of its own.
    explicit LogReader(const LogStore& store, QObject* parent = nullptr);
    LogReader(const LogStore& store, Clock& clock, QObject* parent = nullptr);
    ~LogReader() override;

    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    const QList<Entry>& entries() const noexcept { return m_entries; }
    const std::optional<QString>& failure() const noexcept { return m_failure; }
    bool isStreaming() const noexcept { return m_isStreaming; }
    // The de-duplication keys of the entries in entries(), exactly.
    const QSet<QString>& seen() const noexcept { return m_seen; }
    // The time of the newest entry read so far; none before the first entry.
    const std::optional<QDateTime>& cursor() const noexcept { return m_cursor; }

    // Starts the polling loop, unless it runs: one read at once, then one every second, each from
    // the cursor (four hours back the first time).
    void startStreaming();
    // Ends the loop; a read in flight is then discarded. The loop itself ends (pumpFinished())
    // once its current wait or read has come back.
    void stopStreaming();

    // All entries, oldest first, one line each:
    // "yyyy-MM-dd HH:mm:ss  [category] LEVEL  message" (local time), joined with line feeds.
    QString plainText() const;
    // One entry as plainText() writes it.
    static QString plainLine(const Entry& entry);

    // An entry's de-duplication key: its date as seconds since 1970 (the shortest decimal text of
    // the double) + "|" + category + "|" + message. Entries with equal keys count once.
    static QString deduplicationKey(const Entry& entry);

    // The lines of the last `minutes` minutes, at most the last 500, in log order, each
    // "yyyy-MM-dd HH:mm:ss  [category] message" (local time; the updater's entries keep their own
    // category). Read on the thread pool; never throws: empty on any error. The store must
    // outlive the task.
    static QCoro::Task<QStringList> recentLines(const LogStore& store, int minutes);

Q_SIGNALS:
    void entriesChanged();
    void failureChanged();
    void isStreamingChanged();
    // The polling loop has ended after stopStreaming().
    void pumpFinished();

private:
    struct ReadResult {
        std::vector<Entry> entries; // log order
        std::optional<QString> failure;
    };

    static QCoro::Task<void> pump(QPointer<LogReader> self, std::stop_token stop);
    static QCoro::Task<void> drain(QPointer<LogReader> self, std::stop_token stop);
    void apply(ReadResult result);
    void setFailure(std::optional<QString> failure);
    void setStreaming(bool streaming);

    const LogStore* m_store;
    std::unique_ptr<Clock> m_ownClock;
    Clock* m_clock;

    QList<Entry> m_entries; // newest first
    std::optional<QString> m_failure;
    bool m_isStreaming = false;
    QSet<QString> m_seen;
    std::optional<QDateTime> m_cursor;
    // The running loop's stop; none when no loop runs.
    std::optional<std::stop_source> m_pump;
};

} // namespace vuvo
