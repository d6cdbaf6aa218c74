#include "VuvoVuvad/platform/SettingsWriter.h"

#include "VuvoVuvad/platform/SettingsError.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QEvent>
#include <QFile>
#include <algorithm>
#include <iterator>
#include <utility>

namespace vuvo {

namespace {

// Failed writes kept for a wait when nobody waits; a disk that stays full does not grow the list.
constexpr std::size_t unreportedLimit = 64;

std::string describeFailure(const QString& key, const std::optional<QVariant>& value,
                            const std::string& path) {
    const std::string name = key.toStdString();
    return value ? "Could not save the setting \"" + name + "\" to " + path + "."
                 : "Could not remove the setting \"" + name + "\" from " + path + ".";
}

} // namespace

SettingsWriter::SettingsWriter(Factory factory, Values onDisk)
    : m_factory(std::move(factory))
    , m_onDisk(std::move(onDisk))
    , m_thread([this] { run(); }) {}

SettingsWriter::~SettingsWriter() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void SettingsWriter::apply(Values& values, const QString& key,
                           const std::optional<QVariant>& value) {
    if (value) {
        values.insert_or_assign(key, *value);
        return;
    }
    values.erase(key);
    const QString group = key + QLatin1Char('/');
    auto below = values.lower_bound(group);
    while (below != values.end() && below->first.startsWith(group)) {
        below = values.erase(below);
    }
}

std::uint64_t SettingsWriter::enqueue(QString key, std::optional<QVariant> value) {
    std::uint64_t sequence = 0;
    {
        const std::lock_guard lock(m_mutex);
        sequence = ++m_enqueued;
        m_queue.push_back(Write{sequence, std::move(key), std::move(value)});
    }
    m_wake.notify_one();
    return sequence;
}

SettingsWriter::Pending SettingsWriter::waitFor(std::uint64_t sequence, std::uint64_t since) {
    const std::lock_guard lock(m_mutex);
    Pending pending{std::nullopt, std::make_shared<Outcome>()};
    if (sequence <= m_settled) {
        pending.outcome->error = takeUnreported(since, sequence);
        return pending;
    }
    Waiter waiter{sequence, since, QPromise<void>(), pending.outcome};
    waiter.promise.start();
    pending.done = waiter.promise.future();
    m_waiters.push_back(std::move(waiter));
    return pending;
}

QCoro::Task<void> SettingsWriter::durable(std::uint64_t sequence, std::uint64_t since) {
    const Pending pending = waitFor(sequence, since);
    if (pending.done) {
        co_await *pending.done;
    }
    if (pending.outcome->error) {
        std::rethrow_exception(pending.outcome->error);
    }
}

void SettingsWriter::wait(std::uint64_t sequence, std::uint64_t since) {
    Pending pending = waitFor(sequence, since);
    if (pending.done) {
        pending.done->waitForFinished();
    }
    if (pending.outcome->error) {
        std::rethrow_exception(pending.outcome->error);
    }
}

std::optional<SettingsWriter::Values>
SettingsWriter::valuesAfterFailure(std::uint64_t& failuresSeen) {
    if (m_failures.load(std::memory_order_acquire) == failuresSeen) {
        return std::nullopt;
    }
    const std::lock_guard lock(m_mutex);
    failuresSeen = m_failures.load(std::memory_order_relaxed);
    Values values = m_onDisk;
    for (const Write& write : m_inFlight) {
        apply(values, write.key, write.value);
    }
    for (const Write& write : m_queue) {
        apply(values, write.key, write.value);
    }
    return values;
}

void SettingsWriter::run() {
    // Made here, at the first write, so that the file is only ever touched on this thread.
    std::unique_ptr<QSettings> settings;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
        if (m_queue.empty()) {
            break;
        }
        m_inFlight.assign(std::make_move_iterator(m_queue.begin()),
                          std::make_move_iterator(m_queue.end()));
        m_queue.clear();

        // m_inFlight and m_onDisk change only on this thread, so they are read here unlocked.
        lock.unlock();
        const std::optional<std::string> failedPath = persist(settings, m_inFlight);
        lock.lock();

        if (failedPath) {
            for (const Write& write : m_inFlight) {
                m_unreported.push_back(
                    Failure{write.sequence, describeFailure(write.key, write.value, *failedPath)});
            }
            while (m_unreported.size() > unreportedLimit) {
                m_unreported.pop_front();
            }
            m_failures.fetch_add(1, std::memory_order_release);
        } else {
            for (const Write& write : m_inFlight) {
                apply(m_onDisk, write.key, write.value);
            }
        }
        m_settled = m_inFlight.back().sequence;
        m_inFlight.clear();
        settle(lock);
    }
}

std::optional<std::string> SettingsWriter::persist(std::unique_ptr<QSettings>& settings,
                                                   const std::vector<Write>& writes) {
    // QSettings keeps its first error for good, so after a failure the file is opened afresh, and
    // only at the next write: a QSettings opened while the disk still fails reports that failure
    // for ever.
    if (!settings) {
        settings = m_factory();
    }
    for (const Write& write : writes) {
        if (write.value) {
            settings->setValue(write.key, *write.value);
        } else {
            settings->remove(write.key);
        }
    }
    settings->sync();
    // A format error only means that part of the file could not be read when it was loaded; the
    // write itself went through.
    const bool failed = settings->status() == QSettings::AccessError;
    if (failed) {
        undo(*settings, writes);
    }
    // Each change also asks this thread's event loop for a sync of its own. There is no event
    // loop here, so the requests would only pile up.
    QCoreApplication::removePostedEvents(settings.get(), QEvent::UpdateRequest);
    if (!failed) {
        // Every sync renames a new file into place, made with the process's umask; the cursors,
        // counts and choices are the user's own, so the file is kept readable by the user only.
        QFile::setPermissions(settings->fileName(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return std::nullopt;
    }
    const std::string path = settings->fileName().toStdString();
    settings.reset();
    return path;
}

void SettingsWriter::undo(QSettings& settings, const std::vector<Write>& writes) const {
    // The QSettings instances of one process share the parsed file, which still holds the changes
    // that did not reach the disk; the next instance would write them with its own.
    for (const Write& write : writes) {
        settings.remove(write.key);
        const auto kept = m_onDisk.find(write.key);
        if (kept != m_onDisk.end()) {
            settings.setValue(kept->first, kept->second);
        }
        const QString group = write.key + QLatin1Char('/');
        for (auto below = m_onDisk.lower_bound(group);
             below != m_onDisk.end() && below->first.startsWith(group); ++below) {
            settings.setValue(below->first, below->second);
        }
    }
}

std::exception_ptr SettingsWriter::takeUnreported(std::uint64_t since, std::uint64_t sequence) {
    const auto first =
        std::find_if(m_unreported.begin(), m_unreported.end(),
                     [since](const Failure& failure) { return failure.sequence > since; });
    const auto end = std::find_if(first, m_unreported.end(), [sequence](const Failure& failure) {
        return failure.sequence > sequence;
    });
    if (first == end) {
        return nullptr;
    }
    const std::exception_ptr error = std::make_exception_ptr(SettingsError(first->description));
    m_unreported.erase(first, end);
    return error;
}

void SettingsWriter::settle(std::unique_lock<std::mutex>& lock) {
    std::vector<Waiter> answered;
    const std::uint64_t settled = m_settled;
    const auto covered =
        std::stable_partition(m_waiters.begin(), m_waiters.end(), [settled](const Waiter& waiter) {
            return waiter.sequence > settled;
        });
    std::move(covered, m_waiters.end(), std::back_inserter(answered));
    m_waiters.erase(covered, m_waiters.end());
    if (answered.empty()) {
        return;
    }
    // In the order of their writes, so that a failure is told to the first wait it concerns.
    std::sort(answered.begin(), answered.end(), [](const Waiter& left, const Waiter& right) {
        return left.sequence < right.sequence;
    });
    for (Waiter& waiter : answered) {
        waiter.outcome->error = takeUnreported(waiter.since, waiter.sequence);
    }
    lock.unlock();
    for (Waiter& waiter : answered) {
        waiter.promise.finish();
    }
    lock.lock();
}

} // namespace vuvo
