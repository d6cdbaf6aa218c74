#pragma once

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vuvo {

// Owns a settings file on a thread of its own, so that no caller waits for the disk. The writes
// handed to it reach the file in the order they were made, a group at a time: the group is
// applied and the file synced (QSettings writes a temporary file, flushes it to the disk and
// renames it over the old one) before anyone waiting for those writes is told. A group that could
// not be written is undone, so that it never reaches the file later, and its failure goes to the
// waits; the writes after it stand on their own.
//
// It keeps what the file holds, so that after a failure the store can read again what the file
// has (with the writes still on their way).
//
// enqueue() and the waits may be called from any thread.
class SettingsWriter {
public:
    using Factory = std::function<std::unique_ptr<QSettings>()>;
    // Values by key, as the file holds them or as the store reads them.
    using Values = std::map<QString, QVariant>;

    // Starts the thread. `factory` opens the file there, and again after a failed sync; `onDisk`
    // is what the file holds now.
    SettingsWriter(Factory factory, Values onDisk);
    // Writes what is still queued, answers every wait and stops the thread. A failure then goes
    // only to the waits.
    ~SettingsWriter();

    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    // Queues the value of `key`, or its removal when there is no value. Returns the write's
    // number; they count up from 1.
    std::uint64_t enqueue(QString key, std::optional<QVariant> value);

    // Completes on the awaiting thread once write `sequence` and every write before it have been
    // written or have failed. Throws SettingsError naming the earliest write after `since` that
    // failed and of which no earlier wait has been told.
    QCoro::Task<void> durable(std::uint64_t sequence, std::uint64_t since);
    // The same, blocking the calling thread until then.
    void wait(std::uint64_t sequence, std::uint64_t since);

    // What reads are to give after the failures the caller has not seen yet: the file as it is,
    // with the writes still on their way applied. None when nothing failed since; `failuresSeen`
    // counts the failures the caller has seen and is brought up to date.
    std::optional<Values> valuesAfterFailure(std::uint64_t& failuresSeen);

    // Applies one write to `values` as QSettings applies it to the file: a removal also takes the
    // keys below the key ("key/…").
    static void apply(Values& values, const QString& key, const std::optional<QVariant>& value);

private:
    struct Write {
        std::uint64_t sequence = 0;
        QString key;
        std::optional<QVariant> value;
    };
    // Written before the promise finishes (or before the wait is returned) and read after.
    struct Outcome {
        std::exception_ptr error;
    };
    struct Waiter {
        std::uint64_t sequence = 0;
        std::uint64_t since = 0;
        QPromise<void> promise;
        std::shared_ptr<Outcome> outcome;
    };
    // A wait that is over at once has no future.
    struct Pending {
        std::optional<QFuture<void>> done;
        std::shared_ptr<Outcome> outcome;
    };
    // A write that failed, described.
    struct Failure {
        std::uint64_t sequence = 0;
        std::string description;
    };

    Pending waitFor(std::uint64_t sequence, std::uint64_t since);
    void run();
    // Applies the writes and syncs the file. When that failed, the writes are undone in the parsed
    // file and the file's path is returned.
    std::optional<std::string> persist(std::unique_ptr<QSettings>& settings,
                                       const std::vector<Write>& writes);
    // Puts the keys the writes touched back to what the file holds.
    void undo(QSettings& settings, const std::vector<Write>& writes) const;
    // Answers the waits for writes up to m_settled.
    void settle(std::unique_lock<std::mutex>& lock);
    // The failure a wait for the writes after `since` up to `sequence` is told of, if any; the
    // failures among them then count as told.
    std::exception_ptr takeUnreported(std::uint64_t since, std::uint64_t sequence);

    const Factory m_factory;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Write> m_queue;
    // The group being written. Changed only by the writer thread, under the mutex.
    std::vector<Write> m_inFlight;
    // What the file holds. Changed only by the writer thread, under the mutex.
    Values m_onDisk;
    std::vector<Waiter> m_waiters;
    std::uint64_t m_enqueued = 0;
    // Every write up to this one has been written or has failed.
    std::uint64_t m_settled = 0;
    // Failed writes no wait has been told of yet, oldest first; only the latest few are kept.
    std::deque<Failure> m_unreported;
    // Groups that failed; read without the mutex to see whether anything failed.
    std::atomic<std::uint64_t> m_failures{0};
    bool m_stopping = false;

    // Last, so that it starts once everything above exists.
    std::thread m_thread;
};

} // namespace vuvo
