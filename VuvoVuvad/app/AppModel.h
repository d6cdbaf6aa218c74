#pragma once

#include "VuvoVuvad/app/ActionResult.h"
#include "VuvoVuvad/app/NotificationPolicy.h"
#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/collection/ScanLoop.h"
#include "VuvoVuvad/contacts/ContactBridge.h"
#include "VuvoVuvad/contacts/ContactsAuthorization.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/platform/Permissions.h"
#include "VuvoVuvad/update/UpdateController.h"
#include "core/messages/CollectionMode.h"
#include "core/messages/ThreadScope.h"
#include "core/sources/BackupDevice.h"
#include "core/sources/MessageSource.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
class NetworkThread;
class Notifier;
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
    Q_PROPERTY(vuvo::AppModel::SourceNeed sourceNeed READ sourceNeed NOTIFY messageSourceChanged)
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
    Q_PROPERTY(std::optional<vuvo::HistoryProgress> historyProgress READ historyProgress NOTIFY
                   historyProgressChanged)
    Q_PROPERTY(std::optional<QString> signedInAs READ signedInAs NOTIFY changed)
    Q_PROPERTY(std::optional<QString> accountChangeNotice READ accountChangeNotice NOTIFY
                   accountChangeNoticeChanged)

public:
    enum class StatusIcon { brand, brandAlert, attention, scanning, paused };
    Q_ENUM(StatusIcon)

    // What the message source lacks for a scan to read it, which is what its prompt asks for.
    enum class SourceNeed {
        // Nothing: the source resolves to a readable database.
        nothing,
        // A source to read: nothing at the usual place, or the chosen file or folder is missing,
        // no database, no backup, or a backup without a usable Messages database.
        source,
        // Read access to the source (on macOS: Full Disk Access).
        access,
        // The device to read, among the backups of several in the chosen folder.
        device,
        // A backup that is not encrypted.
        unencryptedBackup,
        // Nothing the user must do: the backup is being written and is read once it has finished.
        finishedBackup,
    };
    Q_ENUM(SourceNeed)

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
        // None: the address book of the iPhone backup the messages come from (BackupAddressBook),
        // then the vCard folder of the settings (VCardAddressBook), with consentHook.
        std::unique_ptr<AddressBook> addressBook;
        // Asked when the user is to decide on contacts access; empty answers no.
        ContactsAuthorization::ConsentHook consentHook;

        // Whether the message source can be read, without why; empty: the real probe of the
        // source the collector reads (Permissions::probeMessageSource), which says why not.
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
        // Tells the person when collection stops for a reason only they can remove
        // (NotificationPolicy); none: nobody is told.
        Notifier* notifier = nullptr;
        // What the updater's feed checker runs on. Its network, settings, log, wake-ups and
        // relaunch default to the model's; it schedules checks only when given a clock.
        UpdateController::Services updater;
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
    // What the model runs on, for the views that read the same log and wait on the same clock.
    const LogStore* logStore() const noexcept { return m_dependencies.logStore; }
    Clock& clock() const noexcept { return *m_dependencies.clock; }

    // On this platform: the message source resolves to a database this process can read.
    bool hasFullDiskAccess() const noexcept { return m_hasFullDiskAccess; }
    // The message source the scans read (the settings' choice), as it is stored.
    tern::MessageSource messageSource() const;
    // What the last probe of the source found: what it resolved to, or why it cannot be read.
    const Permissions::SourceAccess& sourceAccess() const noexcept { return m_sourceAccess; }
    SourceNeed sourceNeed() const;
    // The folder of vCards the address book reads (or the single card file chosen instead).
    std::filesystem::path contactsFolder() const;
    // The backups to choose from when the chosen folder holds several (SourceNeed::device).
    std::vector<tern::BackupDevice> sourceDevices() const;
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
    // "nothing", "source", "access", "device", "unencryptedBackup", "finishedBackup".
    static QString toString(SourceNeed need);

    // Starts the scan loop unless it runs, or the model is ending (relaunch(), quit()).
    void startCollecting();
    // One scan now, counted for the back-off.
    QCoro::Task<void> performScan();
    // Probes the message source again (Full Disk Access on macOS), on a worker thread.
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

    // Where the messages come from. Each of these stores the choice, probes the source it makes
    // and answers what is in use now (the kind, a backup's device name and date) or, as its
    // error, what stops a scan from reading it; the choice is kept either way, so that a folder
    // a backup is still to be written into can be chosen ahead. Choosing another source than the
    // one in use starts collection over from that source's newest message: its row ids are not
    // the ones the cursors counted. A path must be absolute.
    //
    // A database file (a copy of a Mac's chat.db with its -wal and -shm files beside it), an
    // iPhone backup folder or a folder of several devices' backups.
    QCoro::Task<ActionResult> chooseMessageSource(QString path);
    // The same, for the prompt's two choices: a path that is no folder, or one that is no file.
    QCoro::Task<ActionResult> chooseDatabaseFile(QString path);
    QCoro::Task<ActionResult> chooseBackupFolder(QString path);
    // The device among the chosen folder's backups, by its folder name or its device name. A name
    // that no backup there has is refused and not stored.
    QCoro::Task<ActionResult> chooseBackupDevice(QString device);
    // Back to the database at its usual place.
    QCoro::Task<ActionResult> useDefaultMessageSource();
    // Probes the source again and answers what is in use, as the choices above do.
    QCoro::Task<ActionResult> recheckMessageSource();
    // Shut the model down (shutdown()), then start a new copy and quit, or only quit. Once
    // either has begun, both do nothing.
    QCoro::Task<void> relaunch();
    QCoro::Task<void> quit();
    bool isEnding() const noexcept { return m_ending; }
    // Where the model logs; the views log through it too.
    LogSink& logSink() const noexcept { return *m_dependencies.logSink; }
    // Scheme and host of the web site the sign-in, the account page and the billing page open.
    const QString& webBaseURL() const noexcept { return m_webBaseURL; }

    // "Signed in as someone@example.com" (the account's handle when the profile gave no email),
    // while signed in and the account's address is known.
    std::optional<QString> signedInAs() const;
    // The sign-in reached another account than the one signed in before; the sentence says so
    // (AuthService::accountChangeNotice()). Gone after the next sign-out or a dismissal.
    const std::optional<QString>& accountChangeNotice() const noexcept {
        return m_auth->accountChangeNotice();
    }
    ActionResult dismissAccountChangeNotice();

    // What the panel's activity section says: "No scans yet." before any scan has counted the
    // last 24 hours, then the count of messages scanned in them.
    QString scanCountText() const;
    // The newest scan's error, while nothing blocks collection (the blocking reason explains
    // otherwise).
    std::optional<QString> shownScanError() const;
    // While the first walk through the message history has not finished: how far it has got,
    // about how long the rest takes and the panel's sentence for it ("Reading your message
    // history: 41% — about 2 h left"). None once it has finished, and before a scan this run has
    // read the database's row ids.
    std::optional<HistoryProgress> historyProgress() const {
        return m_collector->historyProgress();
    }

    // A scan's counts on one line.
    static QString scanSummaryLine(const ScanSummary& summary);
    // The answer of an action the model went away under.
    static QString shuttingDownMessage();

Q_SIGNALS:
    // Any state the icon, the label or the panel show may have changed; emitted after the change.
    void changed();
    void hasFullDiskAccessChanged(bool hasFullDiskAccess);
    // The stored source or what its probe found changed.
    void messageSourceChanged();
    void contactsAvailabilityChanged(vuvo::ContactBridge::Availability availability);
    void modeChanged(tern::CollectionMode mode);
    void scopeChanged(tern::ThreadScope scope);
    void attentionFlashOnChanged(bool on);
    void startAtLoginChanged(bool on);
    void lastActionErrorChanged();
    // historyProgress() reads differently; also when only its time left lapsed.
    void historyProgressChanged();
    void accountChangeNoticeChanged();

private:
    struct Loop;

    static QCoro::Task<void> runFlash(QPointer<AppModel> model, std::shared_ptr<Loop> flash);
    static QCoro::Task<bool> askForContactsConsent(QPointer<AppModel> model);
    void synchronizeFlash();
    void pruneFinishedTasks();
    void serviceChanged();
    // Shows the desktop notifications the policy asks for in the state now.
    void notifyIfNeeded();
    // The probe of the source the next scan reads, for a worker thread.
    std::function<Permissions::SourceAccess()> sourceProbe() const;
    // Stores what a probe found (unless a later probe's result is in already) and logs a change
    // of what blocks collection.
    void applySourceAccess(Permissions::SourceAccess access, std::uint64_t probe);
    // Why collection waits while the source cannot be read.
    QString sourceBlockedReason() const;
    QCoro::Task<ActionResult> changeMessageSource(std::optional<QString> path,
                                                  std::optional<QString> device);
    // What is in use, or why it cannot be read.
    ActionResult sourceReport() const;
    void setContactsAvailability(ContactBridge::Availability value);
    void setAttentionFlashOn(bool value);
    void readContactsAvailability();
    APIClient makeClient(double requestTimeout) const;
    bool reduceMotion() const;

    // Actions: the start of one clears lastActionError; its end records an error that nothing
    // else shows.
    void beginAction();
    // Shuts the model down, then runs `end` (relaunch or quit) once; later calls do nothing.
    QCoro::Task<void> endAfterShutdown(std::function<void()> end);
    ActionResult conclude(ActionResult result);
    // Runs `work`; what it throws becomes the action's failure (concluded), none when it ran.
    std::optional<ActionResult> failureOf(const std::function<void()>& work);
    // Makes the settings writes of `write` and waits until they are on disk.
    void storeDurably(const std::function<void()>& write);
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
    std::shared_ptr<NetworkThread> m_uploads;
    std::unique_ptr<CollectorService> m_collector;
    std::unique_ptr<CardWallMonitor> m_cardWall;
    std::unique_ptr<ScanLoop> m_scanLoop;

    bool m_hasFullDiskAccess = false;
    Permissions::SourceAccess m_sourceAccess;
    // Probes begun, and the one whose result is stored: a probe that ends after a later one
    // keeps its stale result to itself.
    std::uint64_t m_probesBegun = 0;
    std::uint64_t m_probeApplied = 0;
    // Where the source's changes are logged.
    Logger m_collectorLog;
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
    // The last sign-out was the backend's doing (a session revoked or expired), not the person's.
    bool m_sessionEndedByBackend = false;
    // The person's sign-out is under way: the sign-out that follows is theirs.
    bool m_personSignsOut = false;
    NotificationPolicy m_notifications;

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
