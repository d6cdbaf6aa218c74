#include "VuvoVuvad/cardwall/CardWallMonitor.h"

#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "core/account/CapTokenState.h"
#include "core/account/ProfileCardWall.h"
#include "core/support/CancellationError.h"
#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <QPointer>
#include <exception>
#include <utility>

namespace vuvo {

namespace {

const QString profilePath = QStringLiteral("/api/v1/profile");
const QString capStatePath = QStringLiteral("/api/v1/billing/cap-state");

tern::CapTokenState decodeCapState(const nlohmann::json& data) {
    return data.get<tern::CapTokenState>();
}

QString reasonText(const std::optional<tern::CardWall>& wall) {
    return wall ? QString::fromStdString(wall->reason.raw()) : QString();
}

} // namespace

// Marks a probe in flight for as long as it runs, also when it ends with an exception. The monitor
// may be gone by the time a request returns; then there is nothing left to mark.
class CardWallMonitor::ProbeScope {
public:
    explicit ProbeScope(CardWallMonitor& monitor)
        : m_monitor(&monitor) {
        monitor.m_probing = true;
    }
    ~ProbeScope() {
        if (m_monitor) {
            m_monitor->m_probing = false;
        }
    }
    ProbeScope(const ProbeScope&) = delete;
    ProbeScope& operator=(const ProbeScope&) = delete;

    bool monitorGone() const { return m_monitor.isNull(); }

private:
    QPointer<CardWallMonitor> m_monitor;
};

CardWallMonitor::CardWallMonitor(tern::CardWallStore store, APIClient api, Clock& clock,
                                 LogSink& logSink, QObject* parent)
    : QObject(parent)
    , m_state(store.load())
    , m_store(std::move(store))
    , m_api(std::move(api))
    , m_clock(clock)
    , m_log(logSink, QStringLiteral("cardwall")) {
    if (m_state.isWalled()) {
        m_log.notice(QStringLiteral("starting paused: account walled (%1) as of the last run")
                         .arg(reasonText(m_state.wall)));
    }
}

QCoro::Task<bool> CardWallMonitor::settle(std::stop_token stop) {
    const tern::Date now = m_clock.wallNow();
    if (m_state.probeDue(now, pollIntervalAt(now), m_probeForced)) {
        const QPointer<CardWallMonitor> self(this);
        co_await probe(std::move(stop));
        if (!self) {
            co_return false;
        }
    }
    co_return !m_state.isWalled();
}

QCoro::Task<bool> CardWallMonitor::probeFromMenu(std::stop_token stop) {
    if (!m_state.isWalled()) {
        co_return false;
    }
    if (m_state.lastProbeAt) {
        // A probe "in the future" (the clock went back) also counts as just now.
        if (m_clock.wallNow() - *m_state.lastProbeAt < menuThrottle) {
            co_return false;
        }
    }
    const QPointer<CardWallMonitor> self(this);
    co_await probe(std::move(stop));
    if (!self) {
        co_return false;
    }
    co_return !m_state.isWalled();
}

void CardWallMonitor::ingestRefused() {
    const bool wasWalled = m_state.isWalled();
    tern::CardWallState next = m_state;
    next.ingestRefused(m_clock.wallNow());
    commit(next);
    m_probeForced = true;
    if (!wasWalled) {
        m_log.notice(QStringLiteral("collection paused: ingest refused with card_required; unsent "
                                    "messages are held and sent on resume"));
    }
}

void CardWallMonitor::reset() {
    commit(tern::CardWallState{});
    m_probeForced = true;
    m_fastPollUntil.reset();
}

QCoro::Task<void> CardWallMonitor::probe(std::stop_token stop) {
    if (m_probing) {
        co_return;
    }
    const ProbeScope scope(*this);
    const bool wasForced = m_probeForced;
    m_probeForced = false;

    std::optional<tern::CardWall> served;
    std::exception_ptr failure;
    std::exception_ptr cancellation;
    try {
        const tern::ProfileCardWall profile =
            co_await m_api.send(profilePath, QStringLiteral("GET"), std::nullopt,
                                &tern::ProfileCardWall::fromJSON, stop);
        served = profile.cardWall;
    } catch (const tern::CancellationError&) {
        cancellation = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (scope.monitorGone()) {
        co_return;
    }

    if (!failure && !cancellation && !served) {
        // The profile knows the trial and card walls; running out of included tokens shows only
        // in the billing cap state.
        try {
            const tern::CapTokenState cap = co_await m_api.send(
                capStatePath, QStringLiteral("GET"), std::nullopt, &decodeCapState, stop);
            if (cap.isOutOfTokens()) {
                served = tern::CardWall{tern::CardWall::Reason::tokensExhausted(), std::nullopt};
            }
        } catch (const tern::CancellationError&) {
            cancellation = std::current_exception();
        } catch (...) {
            // The profile already said there is no wall; a cap state that cannot be read does
            // not contradict it.
        }
        if (scope.monitorGone()) {
            co_return;
        }
    }

    if (cancellation) {
        // Nothing was learnt: the schedule stays as if this probe had not started.
        if (wasForced) {
            m_probeForced = true;
        }
        std::rethrow_exception(cancellation);
    }

    // Read the state only now: other operations may have changed it while the requests ran.
    const tern::Date now = m_clock.wallNow();
    tern::CardWallState next = m_state;
    if (failure) {
        next.probeFailed(now);
        commit(next);
        m_log.info(QStringLiteral("card-wall probe failed; keeping current state (walled=%1): %2")
                       .arg(m_state.isWalled() ? QStringLiteral("true") : QStringLiteral("false"),
                            describe(failure)));
        co_return;
    }

    const tern::CardWallState::Change change = next.profileSaid(served, now, refusalHold);
    commit(next);
    logChange(change, served);
}

CardWallMonitor::Duration CardWallMonitor::pollIntervalAt(tern::Date now) const {
    if (m_fastPollUntil && now < *m_fastPollUntil) {
        return fastPollInterval;
    }
    return pollInterval;
}

void CardWallMonitor::commit(const tern::CardWallState& next) {
    if (next == m_state) {
        return;
    }
    m_state = next;
    Q_EMIT stateChanged(m_state);
    try {
        m_store.save(m_state);
    } catch (const tern::Error& error) {
        // The state in memory is right and keeps deciding; only a restart would lose it.
        m_log.error(QStringLiteral("could not store the card-wall state: %1")
                        .arg(QString::fromStdString(error.description())));
    }
}

void CardWallMonitor::logChange(tern::CardWallState::Change change,
                                const std::optional<tern::CardWall>& served) {
    using Change = tern::CardWallState::Change;
    switch (change) {
    case Change::unchanged:
        if (m_state.isWalled()) {
            m_log.info(QStringLiteral("still walled; next check in %1s")
                           .arg(QString::number(stillWalledLogSeconds)));
        }
        break;
    case Change::walled:
        m_log.notice(QStringLiteral("collection paused: %1").arg(reasonText(served)));
        break;
    case Change::updated:
        m_log.notice(QStringLiteral("pause confirmed (%1)").arg(reasonText(served)));
        break;
    case Change::cleared:
        m_fastPollUntil.reset();
        m_log.notice(QStringLiteral("collection resumed: the profile shows no card wall"));
        break;
    case Change::heldAfterRefusal:
        m_log.error(QStringLiteral("profile shows no card wall but ingest refused moments ago; "
                                   "staying paused for one poll interval"));
        break;
    }
}

} // namespace vuvo
