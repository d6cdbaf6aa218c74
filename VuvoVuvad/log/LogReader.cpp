#include "VuvoVuvad/log/LogReader.h"

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/runtime/BootTimeClock.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "VuvoVuvad/runtime/Offload.h"
#include "core/support/CancellationError.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

namespace vuvo {

namespace {

constexpr std::chrono::seconds pollInterval{1};

const QString updateCategory = QStringLiteral("update");
const QString datePattern = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// The two subsystems the reader shows; everything else in the file is left out.
struct Subsystems {
    QString application;
    QString update;

    bool shows(const LogStore::Entry& entry) const {
        return entry.subsystem == application || entry.subsystem == update;
    }
};

Subsystems shownSubsystems() {
    return {LogReader::applicationSubsystem(), LogReader::updateSubsystem()};
}

// Runs on a worker: this run's entries of the shown subsystems from `from`, in log order.
std::vector<LogStore::Entry> readShown(const LogStore& store, const QDateTime& from,
                                       const Subsystems& subsystems) {
    std::vector<LogStore::Entry> entries = store.entriesOfCurrentRunSince(from);
    std::erase_if(entries,
                  [&subsystems](const LogStore::Entry& entry) { return !subsystems.shows(entry); });
    return entries;
}

QString localDate(const QDateTime& date) {
    return date.toLocalTime().toString(datePattern);
}

} // namespace

QString LogReader::applicationSubsystem() {
    return Configuration::applicationIdentifier();
}

QString LogReader::updateSubsystem() {
    return Configuration::applicationIdentifier() + QStringLiteral(".update");
}

LogReader::LogReader(const LogStore& store, QObject* parent)
    : QObject(parent)
    , m_store(&store)
    , m_ownClock(std::make_unique<BootTimeClock>())
    , m_clock(m_ownClock.get()) {}

LogReader::LogReader(const LogStore& store, Clock& clock, QObject* parent)
    : QObject(parent)
    , m_store(&store)
    , m_clock(&clock) {}

LogReader::~LogReader() {
    // The loop sees the stop (or the reader gone) when it next resumes and ends.
    if (m_pump) {
        m_pump->request_stop();
    }
}

void LogReader::startStreaming() {
    if (m_pump) {
        return;
    }
    m_pump.emplace();
    setStreaming(true);
    pump(QPointer<LogReader>(this), m_pump->get_token());
}

void LogReader::stopStreaming() {
    if (m_pump) {
        m_pump->request_stop();
        m_pump.reset();
    }
    setStreaming(false);
}

QCoro::Task<void> LogReader::pump(QPointer<LogReader> self, std::stop_token stop) {
    Clock* const clock = self->m_clock;
    while (self && !stop.stop_requested()) {
        co_await drain(self, stop);
        if (!self || stop.stop_requested()) {
            break;
        }
        try {
            co_await clock->sleep(pollInterval, stop);
        } catch (const tern::CancellationError&) {
            // A stop cuts the wait short; the loop condition ends the loop.
        }
    }
    if (self) {
        Q_EMIT self->pumpFinished();
    }
}

QCoro::Task<void> LogReader::drain(QPointer<LogReader> self, std::stop_token stop) {
    const LogStore* const store = self->m_store;
    const QDateTime from =
        self->m_cursor.value_or(QDateTime::currentDateTimeUtc().addSecs(-initialLookBackSeconds));
    // The work is a named local moved into offload(): GCC 12 destroys the captures of a lambda
    // temporary inside a co_await expression twice.
    auto read = [store, from, subsystems = shownSubsystems()] {
        std::vector<Entry> entries;
        for (LogStore::Entry& entry : readShown(*store, from, subsystems)) {
            entries.push_back(
                {QUuid::createUuid(), entry.time, entry.level,
                 entry.subsystem == subsystems.update ? updateCategory : std::move(entry.category),
                 std::move(entry.message)});
        }
        return entries;
    };
    ReadResult result;
    try {
        result.entries = co_await offload(std::move(read));
    } catch (...) {
        result.failure = describe(std::current_exception());
    }
    // A read that comes back after the loop was stopped is dropped, so that a loop started
    // meanwhile is the only one that changes the reader.
    if (!self || stop.stop_requested()) {
        co_return;
    }
    self->apply(std::move(result));
}

void LogReader::apply(ReadResult result) {
    if (result.failure) {
        // The first error stays on show until a read succeeds; the entries stay as they are.
        if (!m_failure) {
            setFailure(std::move(result.failure));
        }
        return;
    }
    setFailure(std::nullopt);

    // A read from the cursor returns the entries at exactly that time again; equal entries
    // within one read count once as well.
    std::vector<Entry> fresh;
    for (Entry& entry : result.entries) {
        QString key = deduplicationKey(entry);
        if (m_seen.contains(key)) {
            continue;
        }
        m_seen.insert(std::move(key));
        if (!m_cursor || entry.date > *m_cursor) {
            m_cursor = entry.date;
        }
        fresh.push_back(std::move(entry));
    }
    if (fresh.empty()) {
        return;
    }

    QList<Entry> entries;
    entries.reserve(
        std::min<qsizetype>(static_cast<qsizetype>(fresh.size()) + m_entries.size(), maxEntries));
    for (auto it = fresh.rbegin(); it != fresh.rend() && entries.size() < maxEntries; ++it) {
        entries.append(std::move(*it));
    }
    // What does not fit goes, with its key, so that `seen` always describes `entries`.
    for (auto it = fresh.rbegin() + static_cast<std::ptrdiff_t>(entries.size()); it != fresh.rend();
         ++it) {
        m_seen.remove(deduplicationKey(*it));
    }
    const qsizetype keptOld = std::max<qsizetype>(0, maxEntries - entries.size());
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (i < keptOld) {
            entries.append(std::move(m_entries[i]));
        } else {
            m_seen.remove(deduplicationKey(m_entries[i]));
        }
    }
    m_entries = std::move(entries);
    Q_EMIT entriesChanged();
}

void LogReader::setFailure(std::optional<QString> failure) {
    if (m_failure == failure) {
        return;
    }
    m_failure = std::move(failure);
    Q_EMIT failureChanged();
}

void LogReader::setStreaming(bool streaming) {
    if (m_isStreaming == streaming) {
        return;
    }
    m_isStreaming = streaming;
    Q_EMIT isStreamingChanged();
}

QString LogReader::plainText() const {
    QStringList lines;
    lines.reserve(m_entries.size());
    for (auto it = m_entries.crbegin(); it != m_entries.crend(); ++it) {
        lines.append(plainLine(*it));
    }
    return lines.join(QLatin1Char('\n'));
}

QString LogReader::plainLine(const Entry& entry) {
    const QString label =
        entry.level == LogLevel::error ? QStringLiteral("ERROR") : QStringLiteral("info");
    return localDate(entry.date) + QStringLiteral("  [") + entry.category + QStringLiteral("] ") +
           label + QStringLiteral("  ") + entry.message;
}

QString LogReader::deduplicationKey(const Entry& entry) {
    const double seconds = static_cast<double>(entry.date.toMSecsSinceEpoch()) / 1000.0;
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    const QString date = error == std::errc{}
                             ? QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer))
                             : QString::number(seconds, 'g', 17);
    return date + QLatin1Char('|') + entry.category + QLatin1Char('|') + entry.message;
}

QCoro::Task<QStringList> LogReader::recentLines(const LogStore& store, int minutes) {
    const LogStore* const source = &store;
    const QDateTime from = QDateTime::currentDateTimeUtc().addSecs(qint64{minutes} * -60);
    auto read = [source, from, subsystems = shownSubsystems()] {
        return readShown(*source, from, subsystems);
    };
    std::vector<LogStore::Entry> entries;
    try {
        entries = co_await offload(std::move(read));
    } catch (...) {
        // Diagnostics are best effort: no lines means nothing is sent.
        co_return QStringList{};
    }
    const std::size_t first = entries.size() > static_cast<std::size_t>(maxRecentLines)
                                  ? entries.size() - static_cast<std::size_t>(maxRecentLines)
                                  : 0;
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(entries.size() - first));
    for (std::size_t i = first; i < entries.size(); ++i) {
        lines.append(localDate(entries[i].time) + QStringLiteral("  [") + entries[i].category +
                     QStringLiteral("] ") + entries[i].message);
    }
    co_return lines;
}

} // namespace vuvo
