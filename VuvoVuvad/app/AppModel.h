#pragma once

#include "VuvoVuvad/app/ActionResult.h"
#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/collection/ScanLoop.h"
#include "VuvoVuvad/contacts/ContactBridge.h"
#include "VuvoVuvad/contacts/ContactsAuthorization.h"
#include "VuvoVuvad/log/Log.h"
#include "core/messages/CollectionMode.h"
#include "core/messages/ThreadScope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

class QNetworkAccessManager;

namespace vuvo {

class AddressBook;
class CardWallMonitor;
class Clock;
class DurableDefaults;
class LogStore;
class LoginItem;
class SecretStore;
class UpdaterService;
class WakeMonitor;
class WatermarkStore;

// The one top-level object of the agent. It owns the long-lived services (sign-in, updater,
// collector, address book, card-wall monitor) and the scan loop that decides when a scan runs
// (ScanLoop), wires them together, and turns the services' state into one status icon, one
// blocking reason and one accessibility label.
//
// Everything runs on the main thread. The loop and the icon flash are coroutines that wait on the
// injected clock, so tests drive hours of the loop on a virtual clock. Call shutdown() and let it
// finish before destroying the model: a service must not go away while the loop is suspended
// inside it.
class AppModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasFullDiskAccess READ hasFullDiskAccess NOTIFY hasFullDiskAccessChanged)
    Q_PROPERTY(vuvo::ContactBridge::Availability contactsAvailability READ contactsAvailability
                   NOTIFY contactsAvailabilityChanged)
    Q_PROPERTY(tern::CollectionMode mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(tern::ThreadScope scope READ scope NOTIFY scopeChanged)
    Q_PROPERTY(bool attentionFlashOn READ attentionFlashOn NOTIFY attentionFlashOnChanged)
    Q_PROPERTY(bool needsAttention READ needsAttention NOTIFY changed)
    Q_PROPERTY(std::optional<QString> blockedReason READ blockedReason NOTIFY changed)
    Q_PROPERTY(vuvo::AppModel::StatusIcon statusIcon READ statusIcon NOTIFY changed)
    Q_PROPERTY(QString statusAccessibilityLabel READ statusAccessibilityLabel NOTIFY changed)
    Q_PROPERTY(QString scanCountText READ scanCountText NOTIFY changed)
    Q_PROPERTY(std::optional<QString> shownScanError READ shownScanError NOTIFY changed)
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY startAtLoginChanged)
    Q_PROPERTY(
        std::optional<QString> lastActionError READ lastActionError NOTIFY lastActionErrorChanged)

public:
    enum class StatusIcon { brand, brandAlert, attention, scanning, paused };
    Q_ENUM(StatusIcon)

    // The scan loop's waits (see ScanLoop).
    static constexpr std::chrono::seconds scanInterval = ScanLoop::scanInterval;
    static constexpr std::chrono::seconds backoffCap = ScanLoop::backoffCap;
    static constexpr std::chrono::seconds backoffUnit = ScanLoop::backoffUnit;
    static constexpr std::chrono::seconds blockedWait = ScanLoop::blockedWait;
    // The icon flash: the plain icon, then the attention icon.
    static constexpr std::chrono::milliseconds brandBeat{2400};
    static constexpr std::chrono::milliseconds alertBeat{800};
    // How far back log lines are gathered for the diagnostics upload after a scan.
    static constexpr int diagnosticsMinutes = ScanLoop::diagnosticsMinutes;
    // Pause before the contacts question, so that it is not lost behind whatever was in front.
    static constexpr std::chrono::milliseconds contactsPromptDelay{250};
    // How long the card-wall monitor polls fast after the billing page is opened.
    static constexpr std::chrono::seconds billingFastPollWindow{900};
    // Time-outs of the two API clients, in seconds.
    static constexpr double cardWallRequestTimeout = 60;
    static constexpr double ingestRequestTimeout = 300;

    // What the model runs on. The pointers are required and must outlive the model; every hook
    // left empty takes the platform's own behaviour.
    struct Dependencies {
        // The standard user defaults: collection choices, cursors, card wall, consent.
        DurableDefaults* settings = nullptr;
        SecretStore* keychain = nullptr;
        QNetworkAccessManager* network = nullptr;
        Clock* clock = nullptr;
        LogSink* logSink = nullptr;
        // Where the diagnostics upload reads this run's log back; none sends no diagnostics.
        const LogStore* logStore = nullptr;

        // Scheme and host of the backend and the web site; empty: Configuration's.
        QString apiBaseURL;
        QString webBaseURL;
        // The sign-in's own settings; its base URLs default to the two above.
        AuthService::Options auth;
        // Where scans read and copy; none: CollectorService::Options::standard().
        std::optional<CollectorService::Options> collection;
        // None: the vCard folder of the settings (VCardAddressBook) with consentHook.
        std::unique_ptr<AddressBook> addressBook;
        // Asked when the user is to decide on contacts access; empty answers no.
        ContactsAuthorization::ConsentHook consentHook;

        // Empty: Permissions::hasFullDiskAccess.
        std::function<bool()> probeFullDiskAccess;
        // Whether the desktop asks for reduced motion; empty: never.
        std::function<bool()> reduceMotion;
        // Empty: isDebuggerAttached().
        std::function<bool()> isDebuggerAttached;
        // Opens a web page in the default browser; empty: Browser::open.
        std::function<bool(const QUrl&)> openURL;
        // Empty: relaunch() of the process utilities.
        std::function<void()> relaunch;
        // Ends the process once the model has shut down; empty: QCoreApplication::quit().
        std::function<void()> quit;
        // Start at login; none: the switch does nothing.
        LoginItem* loginItem = nullptr;
        // The machine's wake-ups; none: no wake events.
        WakeMonitor* wakeMonitor = nullptr;
    };

    explicit AppModel(Dependencies dependencies, QObject* parent = nullptr);
    ~AppModel() override;

    AuthService& auth() noexcept { return *m_auth; }
    UpdaterService& updater() noexcept { return *m_updater; }
    CollectorService& collector() noexcept { return *m_collector; }
    ContactBridge& contacts() noexcept { return *m_contacts; }
    CardWallMonitor& cardWall() noexcept { return *m_cardWall; }
    WatermarkStore& watermarks() noexcept { return *m_watermarks; }
    const AuthService& auth() const noexcept { return *m_auth; }
    const UpdaterService& updater() const noexcept { return *m_updater; }
    const CollectorService& collector() const noexcept { return *m_collector; }
    const CardWallMonitor& cardWall() const noexcept { return *m_cardWall; }
    const WatermarkStore& watermarks() const noexcept { return *m_watermarks; }

    bool hasFullDiskAccess() const noexcept { return m_hasFullDiskAccess; }
    ContactBridge::Availability contactsAvailability() const noexcept {
        return m_contactsAvailability;
    }
    tern::CollectionMode mode() const noexcept { return m_mode; }
    tern::ThreadScope scope() const noexcept { return m_scope; }
    bool attentionFlashOn() const noexcept { return m_attentionFlashOn; }
    const std::unordered_set<std::string>& knownHandleHints() const noexcept {
        return m_scanLoop->knownHandleHints();
    }
    std::int64_t consecutiveFailures() const noexcept { return m_scanLoop->consecutiveFailures(); }
    bool loopSleeping() const noexcept { return m_scanLoop->isSleeping(); }
    bool isLoopRunning() const noexcept { return m_scanLoop->isRunning(); }
    bool isFlashRunning() const noexcept { return m_flashTask != nullptr; }

    bool needsAttention() const;
    std::optional<QString> blockedReason() const;
    StatusIcon statusIcon() const;
    QString statusAccessibilityLabel() const;
    // "brand", "brandAlert", "attention", "scanning", "paused".
    static QString toString(StatusIcon icon);

    // Starts the scan loop unless it runs, or the model is ending (relaunch(), quit()).
    void startCollecting();
    // One scan now, counted for the back-off.
    QCoro::Task<void> performScan();
    // Probes Full Disk Access again, on a worker thread.
    QCoro::Task<void> refreshPermissions();
    // Asks for contacts access and, once granted, scans the whole history again.
    QCoro::Task<void> requestContactsAccess();
    // The status panel was opened: probes a card wall at once and resumes a waiting loop when the
    // wall has gone.
    QCoro::Task<void> menuOpened();
    void registerLoginItem();
    void unregisterLoginItem();

    // Replaces the contacts consent hook (the control command's own consent uses it).
    void setConsentHook(ContactsAuthorization::ConsentHook hook);
    // The desktop's reduce-motion setting changed: re-derive the icon and the flash.
    void reduceMotionChanged();

    // Stops the flash and the loop and finishes once the loop has ended (a scan in flight is
    // stopped first). The model does nothing more afterwards; startCollecting() starts again.
    QCoro::Task<void> shutdown();

    // User actions: what the status panel, the settings window and the command line offer. None
    // of them throws. Each returns what it came to; a failure that no other property shows (the
    // sign-in's lastError, blockedReason, a scan summary's error, contactsAvailability) is kept
    // in lastActionError until the next action begins.

    // Whether the contacts question is put to the user (through the consent hook) or has been
    // answered yes by whoever asks for access (a command typed by the user).
    enum class Consent { askTheUser, givenByCaller };

    // The user's choice to start at login, kept under this settings key; false until made.
    static constexpr const char* startAtLoginKey = "startAtLogin";

    // The failure of the last action, when no other property shows it.
    const std::optional<QString>& lastActionError() const noexcept { return m_lastActionError; }

    // Signs in through the browser, or waits for the sign-in that runs; a failure is the sign-in
    // service's lastError.
    QCoro::Task<ActionResult> signIn();
    // Ends a sign-in that waits for the browser.
    ActionResult cancelSignIn();
    QCoro::Task<ActionResult> signOut();
    // One scan now, counted for the back-off; its result carries the scan's counts.
    QCoro::Task<ActionResult> scanNow();
    // The user's pause, remembered across restarts.
    ActionResult pause();
    ActionResult resume();
    // Rewinds the cursors so that the following scans go over the whole history again (after a
    // running scan, when one runs); starts no scan.
    ActionResult rescanFromBeginning();
    // Asks for contacts access (requestContactsAccess()); succeeds when access is granted.
    // With givenByCaller a refusal stored earlier is asked again, and answered yes.
    QCoro::Task<ActionResult> allowContacts(Consent consent = Consent::askTheUser);
    // Stores the choice in the settings as well; the next scan uses it.
    ActionResult setMode(tern::CollectionMode mode);
    ActionResult setScope(tern::ThreadScope scope);
    // The stored choice; setting it registers or unregisters the login item once per change.
    bool startAtLogin() const;
    ActionResult setStartAtLogin(bool on);
    // Opens the web billing page and makes the card-wall monitor poll fast for a while. An
    // address that does not parse does nothing.
    ActionResult openBillingPage();
    // Opens the web site's home page, where an account is made.
    ActionResult openAccountPage();
    // Shut the model down (shutdown()), then start a new copy and quit, or only quit. Once
    // either has begun, both do nothing.
    QCoro::Task<void> relaunch();
    QCoro::Task<void> quit();
    bool isEnding() const noexcept { return m_ending; }

    // What the panel's activity section says: "No scans yet." before any scan has counted the
    // last 24 hours, then the count of messages scanned in them.
    QString scanCountText() const;
    // The newest scan's error, while nothing blocks collection (the blocking reason explains
    // otherwise).
    std::optional<QString> shownScanError() const;
    // A scan's counts on one line.
    static QString scanSummaryLine(const ScanSummary& summary);
    // The answer of an action the model went away under.
    static QString shuttingDownMessage();

Q_SIGNALS:
    // Any state the icon, the label or the panel show may have changed; emitted after the change.
    void changed();
    void hasFullDiskAccessChanged(bool hasFullDiskAccess);
    void contactsAvailabilityChanged(vuvo::ContactBridge::Availability availability);
    void modeChanged(tern::CollectionMode mode);
    void scopeChanged(tern::ThreadScope scope);
    void attentionFlashOnChanged(bool on);
    void startAtLoginChanged(bool on);
    void lastActionErrorChanged();

private:
    struct Loop;

    static QCoro::Task<void> runFlash(QPointer<AppModel> model, std::shared_ptr<Loop> flash);
    static QCoro::Task<bool> askForContactsConsent(QPointer<AppModel> model);
    void synchronizeFlash();
    void pruneFinishedTasks();
    void serviceChanged();
    void setHasFullDiskAccess(bool value);
    void setContactsAvailability(ContactBridge::Availability value);
    void setAttentionFlashOn(bool value);
    void readContactsAvailability();
    APIClient makeClient(double requestTimeout) const;
    bool reduceMotion() const;

    // Actions: the start of one clears lastActionError; its end records an error that nothing
    // else shows.
    void beginAction();
    ActionResult conclude(ActionResult result);
    void setLastActionError(std::optional<QString> error);

    Dependencies m_dependencies;
    QString m_apiBaseURL;
    QString m_webBaseURL;
    Logger m_log;

    // Declared in the order they are built.
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<UpdaterService> m_updater;
    std::unique_ptr<ContactBridge> m_contacts;
    std::unique_ptr<WatermarkStore> m_watermarks;
    std::unique_ptr<CollectorService> m_collector;
    std::unique_ptr<CardWallMonitor> m_cardWall;
    std::unique_ptr<ScanLoop> m_scanLoop;

    bool m_hasFullDiskAccess = false;
    ContactBridge::Availability m_contactsAvailability = ContactBridge::Availability::notDetermined;
    tern::CollectionMode m_mode = tern::CollectionMode::metadataOnly;
    tern::ThreadScope m_scope = tern::ThreadScope::knownContactsOnly;
    bool m_attentionFlashOn = false;
    std::shared_ptr<Loop> m_flashTask;
    // Flashes started and not known to have ended; shutdown() awaits them.
    std::vector<QCoro::Task<void>> m_tasks;
    // Stopped by shutdown(): scans and probes started outside the loop.
    std::stop_source m_lifetime;
    bool m_lastSignedIn = false;

    std::optional<QString> m_lastActionError;
    // Contacts requests running with the caller's consent: while there is one, the question is
    // answered yes without being put to the user.
    int m_consentsGiven = 0;
    // relaunch() or quit() has begun: nothing starts again.
    bool m_ending = false;
    // shutdown() has run and startCollecting() has not since: a change of state starts no flash.
    bool m_shutDown = false;
};

} // namespace vuvo
