#include "VuvoVuvad/collection/ScanLoop.h"

#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/log/LogReader.h"
#include "VuvoVuvad/runtime/Cancellation.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "core/account/CardWallSignal.h"
#include "core/support/CancellationError.h"

#include <QMetaObject>
#include <QStringList>
#include <algorithm>
#include <coroutine>
#include <exception>
#include <utility>

namespace vuvo {

namespace {

bool isCardRequired(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIError& apiError) {
        return tern::CardWallSignal::isCardRequired(apiError.status(), apiError.body());
    } catch (...) {
        return false;
    }
}

// Lets one waiting coroutine go on once opened, resuming it from the event loop (never inside
// whatever opened it). Main thread only.
class Gate {
public:
    QObject* context() const noexcept { return m_context.get(); }

    void open() {
        if (m_open) {
            return;
        }
        m_open = true;
        if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, nullptr)) {
            QMetaObject::invokeMethod(
                m_context.get(), [waiting] { waiting.resume(); }, Qt::QueuedConnection);
        }
    }

    class Awaiter {
    public:
        explicit Awaiter(Gate& gate)
            : m_gate(&gate) {}
        bool await_ready() const noexcept { return m_gate->m_open; }
        void await_suspend(std::coroutine_handle<> waiting) noexcept {
            m_gate->m_waiting = waiting;
        }
        void await_resume() const noexcept {}

    private:
        Gate* m_gate;
    };

    // co_await gate.wait(): returns at once when already open. One waiter at a time.
    Awaiter wait() { return Awaiter(*this); }

private:
    bool m_open = false;
    std::coroutine_handle<> m_waiting;
    // The resumption is queued to this object, so none arrives once the gate has gone.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

} // namespace

// One run of the loop: how to stop it, and the wait it is in.
struct ScanLoop::Run {
    std::stop_source stop;
    // Ends the wait under way; a fresh one for every wait.
    std::stop_source wake;
    bool sleeping = false;
    // The wait under way began while collection was blocked.
    bool blockedWait = false;
};

ScanLoop::ScanLoop(Services services, APIClient ingestAPI, Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_services(services)
    , m_ingestAPI(std::move(ingestAPI))
    , m_hooks(std::move(hooks))
    , m_log(*m_services.logSink, QStringLiteral("lifecycle")) {}

ScanLoop::~ScanLoop() {
    if (m_run) {
        m_run->stop.request_stop();
    }
}

bool ScanLoop::isSleeping() const noexcept {
    return m_run && m_run->sleeping;
}

void ScanLoop::start() {
    if (m_run) {
        return;
    }
    std::erase_if(m_tasks, [](const QCoro::Task<void>& task) { return task.isReady(); });
    m_run = std::make_shared<Run>();
    m_tasks.push_back(runLoop(QPointer<ScanLoop>(this), m_run));
}

std::chrono::seconds ScanLoop::waitAfterScan() const {
    if (m_services.cardWall->state().wall || m_sourceNotReady) {
        return blockedWait;
    }
    if (m_consecutiveFailures <= 0) {
        return scanInterval;
    }
    const std::int64_t exponent = std::min<std::int64_t>(m_consecutiveFailures - 1, 5);
    return std::min(backoffUnit * (std::int64_t{1} << exponent), backoffCap);
}

void ScanLoop::blockMayHaveCleared() {
    if (m_run && m_run->sleeping && m_run->blockedWait && !m_hooks.blockedReason()) {
        m_run->wake.request_stop();
    }
}

void ScanLoop::wake() {
    if (m_run && m_run->sleeping) {
        m_run->wake.request_stop();
    }
}

QCoro::Task<void> ScanLoop::shutdown() {
    if (m_run) {
        m_run->stop.request_stop();
        m_run.reset();
    }
    std::vector<QCoro::Task<void>> tasks = std::exchange(m_tasks, {});
    for (QCoro::Task<void>& task : tasks) {
        co_await task;
    }
}

QCoro::Task<void> ScanLoop::waitForStoredSession(AuthService& auth, std::stop_token stop) {
    if (auth.hasReadStoredSession()) {
        co_return;
    }
    Gate gate;
    QObject::connect(&auth, &AuthService::storedSessionRead, gate.context(),
                     [&gate] { gate.open(); });
    const std::stop_callback onStop(stop, [&gate] { gate.open(); });
    co_await gate.wait();
    throwIfCancelled(stop);
}

QCoro::Task<void> ScanLoop::runLoop(QPointer<ScanLoop> self, std::shared_ptr<Run> run) {
    const std::stop_token stop = run->stop.get_token();
    Clock& clock = *self->m_services.clock;
    // Until the keychain has answered, "signed out" only means "not known yet": deciding on it
    // would begin a blocked wait in front of the first scan of every launch.
    try {
        co_await waitForStoredSession(*self->m_services.auth, stop);
    } catch (const tern::CancellationError&) {
        co_return;
    }
    while (self && !stop.stop_requested()) {
        std::chrono::seconds wait = blockedWait;
        try {
            if (self->m_services.auth->isSignedIn()) {
                co_await self->m_services.cardWall->settle(stop);
            }
            if (!self) {
                co_return;
            }
            if (self->m_hooks.recheck) {
                co_await self->m_hooks.recheck(stop);
                if (!self) {
                    co_return;
                }
            }
            if (!self->m_hooks.blockedReason()) {
                co_await self->performScan(stop);
                if (!self) {
                    co_return;
                }
                wait = self->waitAfterScan();
            }
        } catch (const tern::CancellationError&) {
            co_return;
        } catch (const std::exception& error) {
            // The services report their own failures; anything that still gets here is a fault
            // of ours, and the loop must go on regardless.
            if (self) {
                self->m_log.error(QStringLiteral("scan loop: %1").arg(describe(error)));
            }
        }
        if (!self || stop.stop_requested()) {
            co_return;
        }

        // The wait ends early when woken; the loop's own stop ends it too, and then the loop.
        run->wake = std::stop_source();
        run->blockedWait = self->m_hooks.blockedReason().has_value();
        run->sleeping = true;
        {
            std::stop_source wake = run->wake;
            const std::stop_callback follow(stop, [wake]() mutable { wake.request_stop(); });
            try {
                co_await clock.sleep(wait, wake.get_token());
            } catch (const tern::CancellationError&) {
            }
        }
        if (!self || stop.stop_requested()) {
            co_return;
        }
        run->sleeping = false;
    }
}

QCoro::Task<void> ScanLoop::performScan(std::stop_token stop) {
    // Counted from this scan's own summary: the newest in the history may be another scan's
    // that ended meanwhile, and that one is counted by whoever ran it.
    const std::optional<ScanSummary> summary = co_await scanOnce(stop);
    if (!summary) {
        co_return;
    }
    m_sourceNotReady = summary->transient;
    if (summary->transient) {
        co_return;
    }
    if (summary->error && !summary->cardRequired) {
        ++m_consecutiveFailures;
    } else {
        m_consecutiveFailures = 0;
    }
}

QCoro::Task<std::optional<ScanSummary>> ScanLoop::scanOnce(std::stop_token stop) {
    if (m_hooks.blockedReason()) {
        co_return std::nullopt;
    }
    const IngestClient ingest(m_ingestAPI);
    CollectorService& collector = *m_services.collector;
    ContactBridge& contacts = *m_services.contacts;

    std::exception_ptr failure;
    std::unordered_set<std::string> fetched;
    try {
        fetched = co_await ingest.fetchKnownHandleHints(stop);
    } catch (const tern::CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        const ContactBridge::Expansion expansion = co_await contacts.expand(std::move(fetched));
        m_knownHandleHints = expansion.hints;
        const ContactBridge::Availability availability = contacts.availability();
        if (m_hooks.contactsAvailabilityRead) {
            m_hooks.contactsAvailabilityRead(availability);
        }
        if (availability != ContactBridge::Availability::granted) {
            collector.noteContactsUnavailable();
        } else if (expansion.added == 0) {
            collector.noteContactsAddedNothing(expansion.scanned);
        }
    } else if (isCardRequired(failure)) {
        cardWallRefused();
        co_return std::nullopt;
    } else if (m_hooks.scope() == tern::ThreadScope::knownContactsOnly) {
        collector.recordAbort(
            QStringLiteral("Could not fetch the known-contact list, so this scan was skipped "
                           "rather than reporting a false empty result: ") +
            describe(failure));
        // Nothing ran in between: the front of the history is the skipped scan just recorded.
        co_return std::optional<ScanSummary>(collector.history().front());
    }

    ContactBridge::IdentityIndex index;
    if (contacts.availability() == ContactBridge::Availability::granted) {
        index = co_await contacts.buildIdentityIndexAsync();
    }

    const std::optional<ScanSummary> summary = co_await collector.runScan(
        m_hooks.mode(), m_hooks.scope(), m_knownHandleHints, std::nullopt, std::move(index), stop);
    if (!summary) {
        // Another scan is running or collection is paused: this one did nothing to report.
        co_return std::nullopt;
    }
    if (summary->cardRequired) {
        cardWallRefused();
        co_return summary;
    }
    co_await sendDiagnostics(ingest, stop);
    co_return summary;
}

void ScanLoop::cardWallRefused() {
    m_services.cardWall->ingestRefused();
    // A scan run outside the loop (scan now, the contacts flow) may have hit the wall while the
    // loop sleeps out a quarter of an hour; woken, it settles the monitor at once and then
    // re-checks every 30 seconds, so collection resumes within one poll after the wall goes.
    wake();
}

QCoro::Task<void> ScanLoop::sendDiagnostics(IngestClient ingest, std::stop_token stop) {
    if (!m_services.logStore) {
        co_return;
    }
    const QStringList lines =
        co_await LogReader::recentLines(*m_services.logStore, diagnosticsMinutes);
    if (lines.isEmpty()) {
        co_return;
    }
    std::vector<std::string> utf8;
    utf8.reserve(static_cast<std::size_t>(lines.size()));
    for (const QString& line : lines) {
        utf8.push_back(line.toStdString());
    }
    co_await ingest.sendDiagnostics(std::move(utf8), stop);
}

} // namespace vuvo
