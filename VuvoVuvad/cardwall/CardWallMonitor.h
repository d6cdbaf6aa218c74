#pragma once

#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "core/account/CardWallState.h"
#include "core/account/CardWallStore.h"
#include "core/support/Date.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <optional>
#include <stop_token>

namespace vuvo {

// Decides, as far as billing goes, whether collection may run. It learns of the wall from uploads
// the backend refused with the card-wall signal and from its own probes of the profile and the
// billing cap state, and keeps the result in a persisted CardWallState. It has no timer: it
// probes only when the scan loop settles it or the menu opens, and only when a check is due.
// Every decision goes to the "cardwall" log. Main thread only.
class CardWallMonitor final : public QObject {
    Q_OBJECT
    Q_PROPERTY(tern::CardWallState state READ state NOTIFY stateChanged)

public:
    using Duration = tern::CardWallState::Duration;

    // Between probes while walled.
    static constexpr std::chrono::seconds pollInterval{900};
    // Between probes while the user may be adding a card (before fastPollUntil).
    static constexpr std::chrono::seconds fastPollInterval{60};
    // How long a profile showing no wall is not believed after a refused upload.
    static constexpr std::chrono::seconds refusalHold{900};
    // The menu does not probe again within this time of the last probe.
    static constexpr std::chrono::seconds menuThrottle{30};
    // The figure the "still walled" line prints, whichever interval applies.
    static constexpr long stillWalledLogSeconds = 900;
    // The time-out of the client the owner builds for the probes, in seconds.
    static constexpr double requestTimeout = 60.0;

    // `api` carries the session's token and signs the user out on an expired session. The state
    // is loaded from `store` here. `clock` and `logSink` must outlive the monitor.
    CardWallMonitor(tern::CardWallStore store, APIClient api, Clock& clock, LogSink& logSink,
                    QObject* parent = nullptr);

    const tern::CardWallState& state() const noexcept { return m_state; }

    // Probes when one is due (forced, or walled and a poll interval since the last probe), then
    // answers whether collection may run. A stop during the probe ends it with
    // tern::CancellationError and leaves the state and the forced flag as they were.
    QCoro::Task<bool> settle(std::stop_token stop = {});

    // When the menu opens while walled: probes unless the last probe is less than menuThrottle
    // ago, and answers whether this check found the wall gone. False at once while unwalled.
    QCoro::Task<bool> probeFromMenu(std::stop_token stop = {});

    // An ingest or handle-digest call was refused with the card-wall signal: pause now and probe
    // at the next settle, which cannot clear the wall within refusalHold.
    void ingestRefused();

    // The user signed out: forget the wall; the next settle probes.
    void reset();

    // The next settle probes whatever the schedule says (set at sign-in and on wake while walled).
    bool probeForced() const noexcept { return m_probeForced; }
    void setProbeForced(bool forced) { m_probeForced = forced; }

    // Until this time the poll interval is fastPollInterval (set when the billing page opens).
    std::optional<tern::Date> fastPollUntil() const noexcept { return m_fastPollUntil; }
    void setFastPollUntil(std::optional<tern::Date> until) { m_fastPollUntil = until; }

    // A probe is in flight; another one asked for meanwhile returns at once.
    bool isProbing() const noexcept { return m_probing; }

Q_SIGNALS:
    void stateChanged(const tern::CardWallState& state);

private:
    class ProbeScope;

    QCoro::Task<void> probe(std::stop_token stop);
    Duration pollIntervalAt(tern::Date now) const;
    // Publishes and stores `next` when it differs from the current state.
    void commit(const tern::CardWallState& next);
    void logChange(tern::CardWallState::Change change, const std::optional<tern::CardWall>& served);

    tern::CardWallState m_state;
    tern::CardWallStore m_store;
    APIClient m_api;
    bool m_probeForced = true;
    std::optional<tern::Date> m_fastPollUntil;
    bool m_probing = false;
    Clock& m_clock;
    Logger m_log;
};

} // namespace vuvo
