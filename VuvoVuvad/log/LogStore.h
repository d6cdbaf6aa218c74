#pragma once

#include "VuvoVuvad/log/Log.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <vector>

namespace vuvo {

// The application's log: every entry is one JSON line
//   {"time":"2024-03-01T12:00:00.123Z","level":"info","subsystem":"…","category":"collector",
//    "pid":4242,"message":"…"}
// in a file of its own for each run, "<start time>-<pid>.jsonl" (start time as
// "20240301T120000.123Z") in a directory only the user can enter; the files are readable by the
// user only. Each entry is written with one write(2) as soon as it is logged, so a crash loses
// nothing already logged. Safe to write from any thread.
//
// Size: when this run's file would pass maxFileBytes it is renamed to "<name>.1" (replacing an
// earlier one) and a fresh file begins, so a long-running process always keeps its most recent
// entries and the run never takes more than twice maxFileBytes. At start, earlier runs are deleted,
// oldest first, until they and this run's share fit into maxTotalBytes; runs whose process is
// still alive are left alone.
//
// Each entry is also mirrored in a readable one-line form to stderr when stderr is a terminal.
class LogStore final : public LogSink {
public:
    struct Entry {
        QDateTime time; // UTC, milliseconds
        LogLevel level = LogLevel::info;
        QString subsystem;
        QString category;
        qint64 pid = 0;
        QString message;
        bool operator==(const Entry&) const = default;
    };

    struct Options {
        qint64 maxFileBytes = 2 * 1024 * 1024;
        qint64 maxTotalBytes = 10 * 1024 * 1024;
        // Where the readable form goes; by default stderr when it is a terminal, else nowhere.
        // -1 turns the mirror off.
        std::optional<int> mirrorFd;
    };

    // $XDG_STATE_HOME/vuvovuvad/log, with ~/.local/state when XDG_STATE_HOME is unset or not
    // absolute.
    static QString defaultDirectory();

    // Creates the directory (and missing parents) as needed and this run's file; throws
    // tern::FileSystemError when either cannot be made. `subsystem` is the application
    // identifier.
    LogStore(const QString& directory, QString subsystem);
    LogStore(const QString& directory, QString subsystem, Options options);
    ~LogStore() override;

    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    // An entry under this store's own subsystem.
    void write(LogLevel level, const QString& category, const QString& message) override;
    // An entry under another subsystem, in the same file (an embedded component that logs as
    // itself, such as the updater; see SubsystemLogSink).
    void write(LogLevel level, const QString& subsystem, const QString& category,
               const QString& message);

    const QString& directory() const noexcept { return m_directory; }
    const QString& currentFilePath() const noexcept { return m_path; }

    // This run's entries, oldest first (a rotated-out part first).
    std::vector<Entry> entriesOfCurrentRun() const;
    // This run's entries at or after `from`, in the same order; lines before it are skipped
    // without being decoded. Unlike entriesOfCurrentRun() it reports a log it cannot read:
    // throws tern::FileSystemError when this run's file (or its existing rotated part) cannot be
    // opened or read. The files are opened under the writers' lock and read after it is released,
    // so a rotation meanwhile neither loses nor repeats entries and writers are not held up.
    std::vector<Entry> entriesOfCurrentRunSince(const QDateTime& from) const;

    // One line as write() produces it (with or without its line break); nothing for anything
    // else, such as a line cut short by a crash, or one that begins with a time as write()
    // writes it but holds another ("time" twice, an hour of 24).
    static std::optional<Entry> parseLine(QByteArrayView line);
    // The entries of one file in order, skipping lines that do not parse; none for a file that
    // cannot be read.
    static std::vector<Entry> readFile(const QString& path);
    // The files of every run in `directory`, oldest run first, each run's rotated part before its
    // current file.
    static QStringList runFiles(const QString& directory);

private:
    class Since;

    // Appends the entries of a file's content in order, skipping lines that do not parse and,
    // with `since`, lines before its start.
    static void appendEntries(const QByteArray& content, const Since* since,
                              std::vector<Entry>& entries);

    void pruneEarlierRuns() const;
    void openFile(bool truncate);
    void rotate();

    QString m_directory;
    QString m_subsystem;
    Options m_options;
    int m_mirrorFd = -1;
    qint64 m_pid = 0;
    QString m_path;

    mutable std::mutex m_mutex;
    int m_fd = -1;
    qint64 m_fileBytes = 0;
};

} // namespace vuvo
