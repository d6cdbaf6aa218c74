#pragma once

#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/collection/ScanSummary.h"
#include "VuvoVuvad/contacts/ContactBridge.h"
#include "VuvoVuvad/log/Log.h"
#include "core/messages/CollectionMode.h"
#include "core/messages/ThreadScope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

namespace vuvo {

class AuthService;
class CardWallMonitor;
class Clock;
class CollectorService;
class LogStore;

// Decides when a scan runs. Once the stored session has been read, the loop goes round: it lets
// the card-wall monitor settle while signed in, runs one scan unless collection is blocked, and
// waits (a quarter of an hour after a clean scan, a growing back-off after failures, 30 seconds
// while collection is blocked or walled) before the next turn. A wait begun because collection
// was blocked ends as soon as the block has cleared, so that a sign-in, a granted permission or a
// lifted pause scans at once.
//
// One scan (performScan) fetches the known-contact hints, widens them through the address book,
// runs the collector and then sends the recent log to the diagnostics endpoint. The loop and its
// owner ("scan now", the contacts flow) share it; each scan that recorded a summary counts once
// for the back-off, and a scan the collector did not run counts for nothing and sends nothing.
//
// Main thread only. What the loop needs of its owner (whether collection is blocked, the user's
// choices) comes through Hooks, so the loop runs on its own in tests, on a virtual clock. The
// services, the clock and the log must outlive the loop, and shutdown() must have finished before
// they go: the loop may be suspended inside one of them.
class ScanLoop final : public QObject {
    Q_OBJECT

public:
    // Wait after a scan when no failure is being counted.
    static constexpr std::chrono::seconds scanInterval{900};
    // Upper bound of the failure back-off; its first step is backoffUnit, doubled per failure.
    static constexpr std::chrono::seconds backoffCap{300};
    static constexpr std::chrono::seconds backoffUnit{60};
    // Wait while collection is blocked or the card wall is up.
    static constexpr std::chrono::seconds blockedWait{30};
    // How far back log lines are gathered for the diagnostics upload after a scan.
    static constexpr int diagnosticsMinutes = 20;

    // What the loop runs on; every pointer is required except logStore.
    struct Services {
        AuthService* auth = nullptr;
        CardWallMonitor* cardWall = nullptr;
        CollectorService* collector = nullptr;
        ContactBridge* contacts = nullptr;
        Clock* clock = nullptr;
        LogSink* logSink = nullptr;
        // Where the diagnostics upload reads this run's log back; none sends no diagnostics.
        const LogStore* logStore = nullptr;
    };

    // What the loop asks of its owner. blockedReason, mode and scope are required.
    struct Hooks {
        // Why no scan may run now; none when one may.
        std::function<std::optional<QString>()> blockedReason;
        // The user's choices, read when a scan starts.
        std::function<tern::CollectionMode()> mode;
        std::function<tern::ThreadScope()> scope;
        // A scan read the address book's authorisation afresh; empty: nobody is told.
        std::function<void(ContactBridge::Availability)> contactsAvailabilityRead;
        // Looks again at what collection depends on and may have changed by itself (the message
        // source: a backup finished, a copied database removed), at the start of every turn
        // before the loop asks whether collection is blocked; empty: nothing to look at.
        std::function<QCoro::Task<void>(std::stop_token)> recheck;
    };

    // `ingestAPI` is the client every scan's hint fetch, uploads and diagnostics go through.
    ScanLoop(Services services, APIClient ingestAPI, Hooks hooks, QObject* parent = nullptr);
    ~ScanLoop() override;

    // Starts the loop unless it runs.
    void start();
    bool isRunning() const noexcept { return m_run != nullptr; }
    // The loop waits between two turns.
    bool isSleeping() const noexcept;
    // Scans in a row that ended with an error other than the card wall.
    std::int64_t consecutiveFailures() const noexcept { return m_consecutiveFailures; }
    // The known-contact hints of the last successful fetch, widened by the address book.
    const std::unordered_set<std::string>& knownHandleHints() const noexcept {
        return m_knownHandleHints;
    }
    // The wait after a scan, from the failure count and the card wall; the blocked wait after a
    // scan whose source was not ready yet.
    std::chrono::seconds waitAfterScan() const;

    // One scan now, counted for the back-off when the collector recorded one that failed or
    // succeeded (a scan whose source was not ready yet is neither). `stop` ends it with
    // tern::CancellationError.
    QCoro::Task<void> performScan(std::stop_token stop = {});

    // Something collection depends on has changed: a wait the loop began while collection was
    // blocked ends at once when nothing blocks it any more.
    void blockMayHaveCleared();
    // Ends the loop's wait, whatever it was for, so that it settles the card wall and goes on.
    void wake();

    // Stops the loop and finishes once it has ended (a scan or probe in flight is stopped first).
    // start() starts it again.
    QCoro::Task<void> shutdown();

private:
    struct Run;

    static QCoro::Task<void> runLoop(QPointer<ScanLoop> self, std::shared_ptr<Run> run);
    static QCoro::Task<void> waitForStoredSession(AuthService& auth, std::stop_token stop);
    // The summary of the scan that ran, or of the skipped scan recorded; none when no scan ran.
    QCoro::Task<std::optional<ScanSummary>> scanOnce(std::stop_token stop);
    QCoro::Task<void> sendDiagnostics(IngestClient ingest, std::stop_token stop);
    void cardWallRefused();

    Services m_services;
    APIClient m_ingestAPI;
    Hooks m_hooks;
    Logger m_log;

    std::shared_ptr<Run> m_run;
    // Loops started and not known to have ended; shutdown() awaits them.
    std::vector<QCoro::Task<void>> m_tasks;
    std::unordered_set<std::string> m_knownHandleHints;
    std::int64_t m_consecutiveFailures = 0;
    // The last scan counted found its source not ready (transient): the next turn comes soon.
    bool m_sourceNotReady = false;
};

} // namespace vuvo
