#include "VuvoVuvad/app/AppModel.h"

#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/backend/NetworkThread.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/contacts/BackupAddressBook.h"
#include "VuvoVuvad/contacts/CombinedAddressBook.h"
#include "VuvoVuvad/contacts/VCardAddressBook.h"
#include "VuvoVuvad/platform/Browser.h"
#include "VuvoVuvad/platform/LoginItem.h"
#include "VuvoVuvad/platform/Notifier.h"
#include "VuvoVuvad/platform/Permissions.h"
#include "VuvoVuvad/platform/ProcessUtilities.h"
#include "VuvoVuvad/platform/WakeMonitor.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "VuvoVuvad/runtime/Offload.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "core/account/CardWallStore.h"
#include "core/messages/CollectionPreferences.h"
#include "core/sources/MessageSourcePreferences.h"
#include "core/sources/SourceTexts.h"
#include "core/support/CancellationError.h"
#include "core/support/Defaults.h"
#include "core/support/ISO8601.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <exception>
#include <utility>

namespace vuvo {

// A running icon flash: how to stop it.
struct AppModel::Loop {
    std::stop_source stop;
};

AppModel::AppModel(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies))
    , m_apiBaseURL(m_dependencies.apiBaseURL.isEmpty() ? Configuration::apiBaseURL()
                                                       : m_dependencies.apiBaseURL)
    , m_webBaseURL(m_dependencies.webBaseURL.isEmpty() ? Configuration::webBaseURL()
                                                       : m_dependencies.webBaseURL)
    , m_log(*m_dependencies.logSink, QStringLiteral("lifecycle"))
    , m_collectorLog(*m_dependencies.logSink, QStringLiteral("collector")) {
    Dependencies& with = m_dependencies;

    // The services, in the order they depend on each other.
    AuthService::Options authOptions = with.auth;
    if (authOptions.apiBaseURL.isEmpty()) {
        authOptions.apiBaseURL = m_apiBaseURL;
    }
    if (authOptions.webBaseURL.isEmpty()) {
        authOptions.webBaseURL = m_webBaseURL;
    }
    m_auth = std::make_unique<AuthService>(*with.keychain, *with.settings, with.network,
                                           *with.clock, *with.logSink, std::move(authOptions));
    UpdateController::Services updater = with.updater;
    updater.network = updater.network ? updater.network : with.network;
    updater.settings = updater.settings ? updater.settings : with.settings;
    updater.logSink = updater.logSink ? updater.logSink : with.logSink;
    updater.wakeMonitor = updater.wakeMonitor ? updater.wakeMonitor : with.wakeMonitor;
    if (!updater.relaunch) {
        // An installed update starts through the model, which shuts down first.
        updater.relaunch = [self = QPointer<AppModel>(this)] {
            if (self) {
                self->relaunch();
            }
        };
    }
    m_updater = std::make_unique<UpdaterService>(std::move(updater));

    std::unique_ptr<AddressBook> addressBook = std::move(with.addressBook);
    if (!addressBook) {
        // The address book asks through the model, so that the hook can be replaced later.
        const auto consent = [self = QPointer<AppModel>(this)]() -> QCoro::Task<bool> {
            return askForContactsConsent(self);
        };
        // The phone's own address book when the messages come from its backup, and the vCard
        // folder after it, so that the user's own cards have the last word.
        std::vector<std::unique_ptr<AddressBook>> books;
        books.push_back(std::make_unique<BackupAddressBook>(
            *with.settings,
            with.collection ? with.collection->temporaryDirectory
                            : tern::ChatDatabaseSnapshot::temporaryDirectory(),
            consent));
        books.push_back(std::make_unique<VCardAddressBook>(*with.settings, consent));
        addressBook = std::make_unique<CombinedAddressBook>(std::move(books));
    }
    m_contacts = std::make_unique<ContactBridge>(*with.logSink, std::move(addressBook));

    const tern::CollectionPreferences preferences(*with.settings);
    m_mode = preferences.mode();
    m_scope = preferences.scope();

    m_watermarks = std::make_unique<WatermarkStore>(*with.settings);
    // The scan's uploads go out from a thread of their own: Qt's hand-off of each body to its
    // HTTP thread would otherwise wake the main thread dozens of times a batch.
    m_uploads = std::make_shared<NetworkThread>();
    m_collector = std::make_unique<CollectorService>(
        *m_watermarks, IngestClient(makeClient(ingestRequestTimeout).onThread(m_uploads)),
        *with.settings, *with.clock, *with.logSink,
        with.collection ? *with.collection : CollectorService::Options::standard());
    m_cardWall = std::make_unique<CardWallMonitor>(tern::CardWallStore(*with.settings),
                                                   makeClient(cardWallRequestTimeout), *with.clock,
                                                   *with.logSink);
    ScanLoop::Hooks hooks;
    hooks.blockedReason = [this] { return blockedReason(); };
    hooks.mode = [this] { return m_mode; };
    hooks.scope = [this] { return m_scope; };
    hooks.contactsAvailabilityRead = [this](ContactBridge::Availability availability) {
        setContactsAvailability(availability);
    };
    // A backup finishes, a copied database goes away: the source is looked at again every turn.
    hooks.recheck = [this](std::stop_token) { return refreshPermissions(); };
    m_scanLoop = std::make_unique<ScanLoop>(
        ScanLoop::Services{m_auth.get(), m_cardWall.get(), m_collector.get(), m_contacts.get(),
                           with.clock, with.logSink, with.logStore},
        makeClient(ingestRequestTimeout), std::move(hooks));

    // Once, synchronously: the first turn of the loop must know whether it may scan.
    applySourceAccess(sourceProbe()(), ++m_probesBegun);

    // Changes of the services reach the model after they have been applied.
    const auto forward = [this] { serviceChanged(); };
    const auto queued = Qt::QueuedConnection;
    connect(m_auth.get(), &AuthService::isSignedInChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::accountEmailChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::accountHandleChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::isSigningInChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::lastErrorChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::needsAccountChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::accountChangeNoticeChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::accountChangeNoticeChanged, this,
            &AppModel::accountChangeNoticeChanged, queued);
    // Until the stored session has been read, "signed out" is not known and calls for nothing.
    connect(m_auth.get(), &AuthService::storedSessionRead, this, forward, queued);
    connect(m_collector.get(), &CollectorService::isScanningChanged, this, forward, queued);
    connect(m_collector.get(), &CollectorService::isPausedChanged, this, forward, queued);
    connect(m_collector.get(), &CollectorService::historyChanged, this, forward, queued);
    connect(m_collector.get(), &CollectorService::lastErrorChanged, this, forward, queued);
    connect(m_collector.get(), &CollectorService::hasScannedChanged, this, forward, queued);
    connect(m_collector.get(), &CollectorService::historyProgressChanged, this,
            &AppModel::historyProgressChanged, queued);
    connect(m_collector.get(), &CollectorService::historyProgressChanged, this, forward, queued);
    connect(m_updater.get(), &UpdaterService::updateAwaitingAttentionChanged, this, forward,
            queued);
    connect(m_updater.get(), &UpdaterService::configurationErrorChanged, this, forward, queued);
    connect(m_updater.get(), &UpdaterService::lastCheckChanged, this, forward, queued);
    connect(m_updater.get(), &UpdaterService::automaticallyChecksChanged, this, forward, queued);
    connect(m_cardWall.get(), &CardWallMonitor::stateChanged, this, forward, queued);
    // The cursors and the 24-hour count, which the status and the panel show.
    WatermarkStore* const watermarks = m_watermarks.get();
    connect(watermarks, &WatermarkStore::watermarkChanged, this, forward, queued);
    connect(watermarks, &WatermarkStore::backfillCursorChanged, this, forward, queued);
    connect(watermarks, &WatermarkStore::backfillDoneChanged, this, forward, queued);
    connect(watermarks, &WatermarkStore::messagesLast24hCountChanged, this, forward, queued);
    connect(watermarks, &WatermarkStore::messagesLast24hAtChanged, this, forward, queued);
    connect(watermarks, &WatermarkStore::hasScannedChanged, this, forward, queued);
    // Whatever clears a block (a sign-in, Full Disk Access, a lifted pause) changes the model; a
    // loop waiting because collection was blocked then goes on at once.
    connect(this, &AppModel::changed, m_scanLoop.get(), &ScanLoop::blockMayHaveCleared);

    // Signing in makes the monitor look at the account at once; signing out forgets the wall.
    m_lastSignedIn = m_auth->isSignedIn();
    connect(m_auth.get(), &AuthService::isSignedInChanged, this, [this](bool signedIn) {
        if (signedIn == m_lastSignedIn) {
            return;
        }
        m_lastSignedIn = signedIn;
        m_sessionEndedByBackend = !signedIn && !m_personSignsOut;
        if (signedIn) {
            m_cardWall->setProbeForced(true);
        } else {
            m_cardWall->reset();
        }
    });

    if (with.wakeMonitor) {
        connect(with.wakeMonitor, &WakeMonitor::didWake, this, [this] {
            if (m_cardWall->state().wall) {
                m_cardWall->setProbeForced(true);
            }
        });
    }

    // A card wall stored by an earlier run was told by that run.
    m_notifications = NotificationPolicy(
        {.sessionEnded = false, .cardWall = m_cardWall->state().wall.has_value()});

    synchronizeFlash();
    startCollecting();
}

AppModel::~AppModel() {
    if (m_flashTask) {
        m_flashTask->stop.request_stop();
    }
    // The scan loop stops as it goes, first of the members.
    m_lifetime.request_stop();
}

QCoro::Task<bool> AppModel::askForContactsConsent(QPointer<AppModel> model) {
    if (model && model->m_consentsGiven > 0) {
        co_return true;
    }
    if (!model || !model->m_dependencies.consentHook) {
        co_return false;
    }
    // A copy: the hook may be replaced while it waits for the user.
    const ContactsAuthorization::ConsentHook hook = model->m_dependencies.consentHook;
    co_return co_await hook();
}

APIClient AppModel::makeClient(double requestTimeout) const {
    return APIClient(m_dependencies.network, m_apiBaseURL, m_auth->tokenProvider(), requestTimeout,
                     m_auth->sessionExpiredHandler());
}

// Derived state

bool AppModel::needsAttention() const {
    const bool signedOut = m_auth->hasReadStoredSession() && !m_auth->isSignedIn();
    // A backup being written blocks collection for a while but asks nothing of anyone.
    const bool sourceWants = !m_hasFullDiskAccess && sourceNeed() != SourceNeed::finishedBackup;
    return signedOut || sourceWants;
}

std::optional<QString> AppModel::blockedReason() const {
    if (!m_auth->isSignedIn()) {
        return QStringLiteral("Sign in to start collecting.");
    }
    if (m_cardWall->state().wall) {
        return QStringLiteral("Paused until a payment method is on file.");
    }
    if (!m_hasFullDiskAccess) {
        return sourceBlockedReason();
    }
    if (m_collector->isPaused()) {
        return QStringLiteral("Collection is paused.");
    }
    return std::nullopt;
}

AppModel::StatusIcon AppModel::statusIcon() const {
    if (m_collector->isScanning()) {
        return StatusIcon::scanning;
    }
    if (m_collector->isPaused() || m_cardWall->state().wall) {
        return StatusIcon::paused;
    }
    if (!needsAttention()) {
        return m_updater->updateAwaitingAttention() ? StatusIcon::brandAlert : StatusIcon::brand;
    }
    if (reduceMotion()) {
        return StatusIcon::brandAlert;
    }
    return m_attentionFlashOn ? StatusIcon::attention : StatusIcon::brand;
}

QString AppModel::statusAccessibilityLabel() const {
    const QString name = Configuration::displayName();
    switch (statusIcon()) {
    case StatusIcon::brand:
        return name;
    case StatusIcon::brandAlert:
    case StatusIcon::attention:
        if (const std::optional<QString> reason = blockedReason()) {
            return name + QStringLiteral(": ") + *reason;
        }
        return name + (m_updater->updateAwaitingAttention()
                           ? QStringLiteral(": an update is ready to install")
                           : QStringLiteral(": needs attention"));
    case StatusIcon::scanning:
        return name + QStringLiteral(": scanning");
    case StatusIcon::paused:
        return name + (m_cardWall->state().wall
                           ? QStringLiteral(": paused until a payment method is on file")
                           : QStringLiteral(": collection paused"));
    }
    return name;
}

QString AppModel::toString(StatusIcon icon) {
    switch (icon) {
    case StatusIcon::brand:
        return QStringLiteral("brand");
    case StatusIcon::brandAlert:
        return QStringLiteral("brandAlert");
    case StatusIcon::attention:
        return QStringLiteral("attention");
    case StatusIcon::scanning:
        return QStringLiteral("scanning");
    case StatusIcon::paused:
        return QStringLiteral("paused");
    }
    return QStringLiteral("brand");
}

QString AppModel::toString(SourceNeed need) {
    switch (need) {
    case SourceNeed::nothing:
        return QStringLiteral("nothing");
    case SourceNeed::source:
        return QStringLiteral("source");
    case SourceNeed::access:
        return QStringLiteral("access");
    case SourceNeed::device:
        return QStringLiteral("device");
    case SourceNeed::unencryptedBackup:
        return QStringLiteral("unencryptedBackup");
    case SourceNeed::finishedBackup:
        return QStringLiteral("finishedBackup");
    }
    return QStringLiteral("source");
}

bool AppModel::reduceMotion() const {
    return m_dependencies.reduceMotion && m_dependencies.reduceMotion();
}

// Stored state

ActionResult AppModel::setMode(tern::CollectionMode mode) {
    beginAction();
    if (mode != m_mode) {
        m_mode = mode;
        Q_EMIT modeChanged(mode);
        Q_EMIT changed();
    }
    // The choice holds for this run even when it cannot be stored; the error says it will not
    // survive a restart.
    if (auto failure = failureOf([&] {
            storeDurably(
                [&] { tern::CollectionPreferences(*m_dependencies.settings).setMode(mode); });
        })) {
        return *failure;
    }
    return ActionResult::note(
        QStringLiteral("Collection mode is now %1.").arg(QString::fromUtf8(tern::toString(mode))));
}

ActionResult AppModel::setScope(tern::ThreadScope scope) {
    beginAction();
    if (scope != m_scope) {
        m_scope = scope;
        Q_EMIT scopeChanged(scope);
        Q_EMIT changed();
    }
    if (auto failure = failureOf([&] {
            storeDurably(
                [&] { tern::CollectionPreferences(*m_dependencies.settings).setScope(scope); });
        })) {
        return *failure;
    }
    return ActionResult::note(
        QStringLiteral("Thread scope is now %1.").arg(QString::fromUtf8(tern::toString(scope))));
}

// The message source

namespace {

bool sameAccess(const Permissions::SourceAccess& one, const Permissions::SourceAccess& other) {
    const auto sameProblem = [](const std::optional<tern::SourceError>& a,
                                const std::optional<tern::SourceError>& b) {
        if (a.has_value() != b.has_value()) {
            return false;
        }
        return !a || (a->kind() == b->kind() && a->description() == b->description() &&
                      a->path() == b->path() && a->devices() == b->devices());
    };
    const auto sameResolved = [](const std::optional<tern::ResolvedSource>& a,
                                 const std::optional<tern::ResolvedSource>& b) {
        if (a.has_value() != b.has_value()) {
            return false;
        }
        return !a || (a->kind == b->kind && a->files.database == b->files.database &&
                      a->device == b->device);
    };
    return one.readable == other.readable && sameProblem(one.problem, other.problem) &&
           sameResolved(one.resolved, other.resolved);
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

QString pathText(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

QString dateText(const tern::Date& date) {
    return QString::fromStdString(tern::ISO8601::format(date));
}

// One device of a folder of backups, as a listing shows it to its user.
QString deviceLine(const tern::BackupDevice& device) {
    QString line = device.name ? QStringLiteral("\u201C%1\u201D").arg(text(*device.name))
                               : QStringLiteral("A device without a name");
    line += QStringLiteral(" (folder %1)").arg(text(device.identifier));
    if (device.lastBackup) {
        line += QStringLiteral(", last backup %1").arg(dateText(*device.lastBackup));
    }
    if (!device.finished) {
        line += QStringLiteral(", not finished");
    }
    return line + QStringLiteral(".");
}

// What the log may say of what a source resolved to: its kind and date, never a device's name.
QString resolvedForLog(const tern::ResolvedSource& resolved) {
    if (resolved.kind == tern::ResolvedSource::Kind::databaseFile) {
        return QStringLiteral("a Messages database file");
    }
    QString line = QStringLiteral("an iPhone backup");
    if (resolved.device && resolved.device->lastBackup) {
        line += QStringLiteral(" made %1").arg(dateText(*resolved.device->lastBackup));
    }
    return line;
}

} // namespace

tern::MessageSource AppModel::messageSource() const {
    return m_collector->source();
}

std::function<Permissions::SourceAccess()> AppModel::sourceProbe() const {
    if (m_dependencies.probeFullDiskAccess) {
        return [probe = m_dependencies.probeFullDiskAccess] {
            Permissions::SourceAccess access;
            access.readable = probe();
            return access;
        };
    }
    return [source = m_collector->source()] { return Permissions::probeMessageSource(source); };
}

void AppModel::applySourceAccess(Permissions::SourceAccess access, std::uint64_t probe) {
    if (probe <= m_probeApplied) {
        return;
    }
    // The constructor's probe: nobody listens yet, and whatever it found is logged.
    const bool first = m_probeApplied == 0;
    m_probeApplied = probe;
    if (!first && sameAccess(access, m_sourceAccess)) {
        return;
    }
    const bool readableBefore = m_hasFullDiskAccess;
    const std::optional<QString> reasonBefore =
        first || readableBefore ? std::nullopt : std::optional<QString>(sourceBlockedReason());
    m_sourceAccess = std::move(access);
    m_hasFullDiskAccess = m_sourceAccess.readable;

    if (!m_hasFullDiskAccess) {
        const QString reason = sourceBlockedReason();
        if (reason != reasonBefore) {
            m_collectorLog.notice(QStringLiteral("collection waits for the Messages database: ") +
                                  reason);
        }
    } else if (m_sourceAccess.resolved && (first || !readableBefore)) {
        m_collectorLog.info(QStringLiteral("reading messages from ") +
                            resolvedForLog(*m_sourceAccess.resolved));
    }
    if (first) {
        return;
    }
    if (readableBefore != m_hasFullDiskAccess) {
        Q_EMIT hasFullDiskAccessChanged(m_hasFullDiskAccess);
    }
    Q_EMIT messageSourceChanged();
    Q_EMIT changed();
    synchronizeFlash();
}

QString AppModel::sourceBlockedReason() const {
    const tern::SourceTexts& texts = tern::SourceTexts::current();
    if (m_sourceAccess.problem) {
        return text(texts.blockedReason(*m_sourceAccess.problem));
    }
    return QString::fromUtf8(texts.blockedReason().data(),
                             static_cast<qsizetype>(texts.blockedReason().size()));
}

AppModel::SourceNeed AppModel::sourceNeed() const {
    if (m_hasFullDiskAccess) {
        return SourceNeed::nothing;
    }
    if (!m_sourceAccess.problem) {
        // The probe said no without saying why: access is what the home platform lacks then.
        return SourceNeed::access;
    }
    using Kind = tern::SourceError::Kind;
    switch (m_sourceAccess.problem->kind()) {
    case Kind::permissionDenied:
        return SourceNeed::access;
    case Kind::severalDevices:
    case Kind::deviceNotFound:
        return SourceNeed::device;
    case Kind::backupEncrypted:
        return SourceNeed::unencryptedBackup;
    case Kind::backupInProgress:
        return SourceNeed::finishedBackup;
    case Kind::noDefaultDatabase:
    case Kind::sourceMissing:
    case Kind::sourceUnreadable:
    case Kind::notADatabase:
    case Kind::notABackup:
    case Kind::backupDamaged:
    case Kind::messagesNotInBackup:
    case Kind::backupFileUnusable:
        return SourceNeed::source;
    }
    return SourceNeed::source;
}

std::filesystem::path AppModel::contactsFolder() const {
    return VCardAddressBook(*m_dependencies.settings).directory();
}

std::vector<tern::BackupDevice> AppModel::sourceDevices() const {
    if (!m_sourceAccess.problem) {
        return {};
    }
    return m_sourceAccess.problem->devices();
}

void AppModel::setContactsAvailability(ContactBridge::Availability value) {
    if (value == m_contactsAvailability) {
        return;
    }
    m_contactsAvailability = value;
    Q_EMIT contactsAvailabilityChanged(value);
    Q_EMIT changed();
}

void AppModel::setAttentionFlashOn(bool value) {
    if (value == m_attentionFlashOn) {
        return;
    }
    m_attentionFlashOn = value;
    Q_EMIT attentionFlashOnChanged(value);
    Q_EMIT changed();
}

void AppModel::readContactsAvailability() {
    setContactsAvailability(m_contacts->availability());
}

void AppModel::serviceChanged() {
    Q_EMIT changed();
    synchronizeFlash();
    notifyIfNeeded();
    // The time left of a walk that stopped moving lapses with no event of its own; any change
    // of state, and the panel's opening, looks again.
    m_collector->refreshHistoryProgress();
}

void AppModel::notifyIfNeeded() {
    const NotificationPolicy::Conditions now{
        .sessionEnded = m_sessionEndedByBackend && !m_auth->isSignedIn(),
        .cardWall = m_cardWall->state().wall.has_value(),
    };
    for (const NotificationPolicy::Notice& notice : m_notifications.update(now)) {
        if (m_dependencies.notifier) {
            m_log.info(QStringLiteral("desktop notification: ") + notice.summary);
            m_dependencies.notifier->show(notice.summary, notice.body);
        }
    }
}

void AppModel::reduceMotionChanged() {
    serviceChanged();
}

void AppModel::setConsentHook(ContactsAuthorization::ConsentHook hook) {
    m_dependencies.consentHook = std::move(hook);
}

// The icon flash

void AppModel::synchronizeFlash() {
    const bool shouldRun = !m_shutDown && needsAttention() && !reduceMotion() &&
                           !m_collector->isScanning() && !m_collector->isPaused() &&
                           !m_cardWall->state().wall;
    if (shouldRun) {
        if (!m_flashTask) {
            pruneFinishedTasks();
            m_flashTask = std::make_shared<Loop>();
            m_tasks.push_back(runFlash(QPointer<AppModel>(this), m_flashTask));
        }
        return;
    }
    if (m_flashTask) {
        m_flashTask->stop.request_stop();
        m_flashTask.reset();
    }
    setAttentionFlashOn(false);
}

QCoro::Task<void> AppModel::runFlash(QPointer<AppModel> model, std::shared_ptr<Loop> flash) {
    const std::stop_token stop = flash->stop.get_token();
    Clock& clock = *model->m_dependencies.clock;
    while (true) {
        try {
            co_await clock.sleep(brandBeat, stop);
        } catch (const tern::CancellationError&) {
        }
        if (!model || stop.stop_requested()) {
            co_return;
        }
        model->setAttentionFlashOn(true);
        try {
            co_await clock.sleep(alertBeat, stop);
        } catch (const tern::CancellationError&) {
        }
        if (!model) {
            co_return;
        }
        model->setAttentionFlashOn(false);
        if (stop.stop_requested()) {
            co_return;
        }
    }
}

// The scan loop

void AppModel::startCollecting() {
    if (m_ending) {
        return;
    }
    if (m_shutDown) {
        // Started again after a shutdown: the icon flash comes back with the loop.
        m_shutDown = false;
        synchronizeFlash();
    }
    m_scanLoop->start();
}

void AppModel::pruneFinishedTasks() {
    std::erase_if(m_tasks, [](const QCoro::Task<void>& task) { return task.isReady(); });
}

QCoro::Task<void> AppModel::performScan() {
    return m_scanLoop->performScan(m_lifetime.get_token());
}

// Prompts and controls

QCoro::Task<void> AppModel::refreshPermissions() {
    QPointer<AppModel> self(this);
    const std::uint64_t probe = ++m_probesBegun;
    QCoro::Task<Permissions::SourceAccess> probing = offload(sourceProbe());
    Permissions::SourceAccess access = co_await std::move(probing);
    if (!self) {
        co_return;
    }
    const bool readableBefore = m_hasFullDiskAccess;
    applySourceAccess(std::move(access), probe);
    // A loop that was shut down stays down.
    if (readableBefore != m_hasFullDiskAccess && !m_shutDown) {
        startCollecting();
    }
}

QCoro::Task<void> AppModel::requestContactsAccess() {
    const bool debugged = m_dependencies.isDebuggerAttached ? m_dependencies.isDebuggerAttached()
                                                            : isDebuggerAttached();
    if (debugged) {
        m_collector->noteDebuggerBlocksPrompt();
        co_return;
    }
    // A shutdown ends the request wherever it is: nothing is asked, rewound or scanned after it
    // (a later lifetime must not pick up where this one was stopped).
    const std::stop_token lifetime = m_lifetime.get_token();
    try {
        co_await m_dependencies.clock->sleep(contactsPromptDelay, lifetime);
    } catch (const tern::CancellationError&) {
        co_return;
    }
    if (!co_await m_contacts->requestAccess()) {
        m_collector->noteContactsRequestIgnored();
    }
    if (lifetime.stop_requested()) {
        co_return;
    }
    readContactsAvailability();
    if (m_contactsAvailability == ContactBridge::Availability::granted) {
        m_collector->resetWatermark();
        co_await m_scanLoop->performScan(lifetime);
    }
}

QCoro::Task<void> AppModel::menuOpened() {
    m_collector->refreshHistoryProgress();
    if (!m_auth->isSignedIn() || !m_cardWall->state().wall) {
        co_return;
    }
    const bool cleared = co_await m_cardWall->probeFromMenu(m_lifetime.get_token());
    if (cleared) {
        // Collection resumes at once instead of after the loop's current wait.
        m_scanLoop->wake();
    }
}

ActionResult AppModel::openBillingPage() {
    beginAction();
    m_cardWall->setFastPollUntil(m_dependencies.clock->wallNow() + billingFastPollWindow);
    const QUrl url(m_webBaseURL + QStringLiteral("/dashboard/billing"), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        return {};
    }
    const bool opened = m_dependencies.openURL ? m_dependencies.openURL(url) : Browser::open(url);
    if (!opened) {
        return conclude(ActionResult::failure(
            QStringLiteral("The billing page could not be opened in the web browser.")));
    }
    return {};
}

void AppModel::registerLoginItem() {
    // Best effort: the switch stays on, and the log keeps the failure.
    if (m_dependencies.loginItem && !m_dependencies.loginItem->registerLoginItem()) {
        m_log.error(QStringLiteral("start at login: the login item could not be registered"));
    }
}

void AppModel::unregisterLoginItem() {
    if (m_dependencies.loginItem && !m_dependencies.loginItem->unregisterLoginItem()) {
        m_log.error(QStringLiteral("start at login: the login item could not be removed"));
    }
}

QCoro::Task<void> AppModel::shutdown() {
    m_shutDown = true;
    if (m_flashTask) {
        m_flashTask->stop.request_stop();
        m_flashTask.reset();
    }
    // Stops the loop at once; awaited below, with the flash.
    QCoro::Task<void> loopEnded = m_scanLoop->shutdown();
    m_lifetime.request_stop();
    // The sign-in service must not go away in the middle of a sign-in.
    if (m_auth->isSigningIn()) {
        m_auth->cancelSignIn();
        while (m_auth->isSigningIn()) {
            co_await qCoro(m_auth.get(), &AuthService::isSigningInChanged);
        }
    }
    std::vector<QCoro::Task<void>> tasks = std::move(m_tasks);
    m_tasks.clear();
    for (QCoro::Task<void>& task : tasks) {
        co_await task;
    }
    co_await loopEnded;
    // Later operations (a restarted loop) get a fresh lifetime.
    m_lifetime = std::stop_source();
}

// User actions

QString AppModel::shuttingDownMessage() {
    return QStringLiteral("The agent is shutting down.");
}

void AppModel::setLastActionError(std::optional<QString> error) {
    if (error == m_lastActionError) {
        return;
    }
    m_lastActionError = std::move(error);
    Q_EMIT lastActionErrorChanged();
    Q_EMIT changed();
}

void AppModel::beginAction() {
    setLastActionError(std::nullopt);
}

ActionResult AppModel::conclude(ActionResult result) {
    setLastActionError(result.error);
    return result;
}

std::optional<ActionResult> AppModel::failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return conclude(ActionResult::failure(describe(error)));
    }
    return std::nullopt;
}

void AppModel::storeDurably(const std::function<void()>& write) {
    // The answer says whether the choice was kept; a user's choice is one write, rarely.
    const DurableDefaults::Mark before = m_dependencies.settings->mark();
    write();
    m_dependencies.settings->flush(before);
}

QCoro::Task<ActionResult> AppModel::signIn() {
    beginAction();
    if (m_auth->isSignedIn()) {
        co_return ActionResult::note(QStringLiteral("Already signed in."));
    }
    QPointer<AppModel> self(this);
    if (m_auth->isSigningIn()) {
        // Joins the sign-in that runs, and ends with it.
        while (self && m_auth->isSigningIn()) {
            co_await qCoro(m_auth.get(), &AuthService::isSigningInChanged);
        }
    } else {
        co_await m_auth->signIn();
    }
    if (!self) {
        co_return ActionResult::failure(shuttingDownMessage());
    }
    if (m_auth->isSignedIn()) {
        ActionResult result = ActionResult::note(QStringLiteral("Signed in."));
        if (const std::optional<QString>& notice = m_auth->accountChangeNotice()) {
            result.notes.append(*notice);
        }
        co_return result;
    }
    // The sign-in service shows its own failure.
    if (const std::optional<QString>& error = m_auth->lastError()) {
        co_return ActionResult::failure(*error);
    }
    co_return conclude(ActionResult::failure(QStringLiteral("The sign-in did not finish.")));
}

std::optional<QString> AppModel::signedInAs() const {
    if (!m_auth->isSignedIn()) {
        return std::nullopt;
    }
    const std::optional<QString>& email = m_auth->accountEmail();
    const std::optional<QString>& address = email ? email : m_auth->accountHandle();
    if (!address || address->isEmpty()) {
        return std::nullopt;
    }
    return QStringLiteral("Signed in as ") + *address;
}

ActionResult AppModel::dismissAccountChangeNotice() {
    beginAction();
    if (!m_auth->accountChangeNotice()) {
        return ActionResult::note(QStringLiteral("There is no notice to dismiss."));
    }
    m_auth->dismissAccountChangeNotice();
    return ActionResult::note(QStringLiteral("Notice dismissed."));
}

ActionResult AppModel::cancelSignIn() {
    beginAction();
    if (!m_auth->cancelSignIn()) {
        return conclude(ActionResult::failure(QStringLiteral("No sign-in is waiting.")));
    }
    return ActionResult::note(QStringLiteral("Sign-in cancelled."));
}

QCoro::Task<ActionResult> AppModel::signOut() {
    beginAction();
    QPointer<AppModel> self(this);
    try {
        // The sign-out happens before the task first waits: it is the person's own.
        m_personSignsOut = true;
        QCoro::Task<void> signingOut = m_auth->signOut();
        m_personSignsOut = false;
        co_await std::move(signingOut);
    } catch (const std::exception& error) {
        if (!self) {
            co_return ActionResult::failure(shuttingDownMessage());
        }
        co_return conclude(ActionResult::failure(describe(error)));
    }
    if (!self) {
        co_return ActionResult::failure(shuttingDownMessage());
    }
    co_return ActionResult::note(QStringLiteral("Signed out."));
}

QString AppModel::scanSummaryLine(const ScanSummary& summary) {
    return QStringLiteral("Scanned %1 messages: %2 collected, %3 uploaded; skipped %4 out of "
                          "scope, %5 undecodable, %6 not user content.")
        .arg(summary.scanned)
        .arg(summary.collected)
        .arg(summary.uploaded)
        .arg(summary.skippedOutOfScope)
        .arg(summary.skippedUndecodable)
        .arg(summary.skippedNotUserContent);
}

QCoro::Task<ActionResult> AppModel::scanNow() {
    beginAction();
    // The blocking reason is on show already.
    if (const std::optional<QString> reason = blockedReason()) {
        co_return ActionResult::failure(*reason);
    }
    const auto newestID = [this]() -> std::optional<QUuid> {
        const QList<ScanSummary>& history = m_collector->history();
        return history.isEmpty() ? std::nullopt : std::optional<QUuid>(history.front().id);
    };
    const bool wasScanning = m_collector->isScanning();
    const std::optional<QUuid> before = newestID();
    QPointer<AppModel> self(this);
    try {
        co_await performScan();
    } catch (const std::exception& error) {
        if (!self) {
            co_return ActionResult::failure(shuttingDownMessage());
        }
        co_return conclude(ActionResult::failure(describe(error)));
    }
    if (!self) {
        co_return ActionResult::failure(shuttingDownMessage());
    }
    const std::optional<QUuid> after = newestID();
    if (!after || after == before) {
        if (const std::optional<QString> reason = blockedReason()) {
            co_return ActionResult::failure(*reason);
        }
        const QString why = wasScanning
                                ? QStringLiteral("A scan was already running; no other one was "
                                                 "started.")
                                : QStringLiteral("No scan ran.");
        co_return conclude(ActionResult::failure(why));
    }
    // The scan's own error is shown with its summary.
    const ScanSummary& newest = m_collector->history().front();
    ActionResult result = ActionResult::note(scanSummaryLine(newest));
    result.error = newest.error;
    co_return result;
}

ActionResult AppModel::pause() {
    beginAction();
    if (auto failure = failureOf([this] { m_collector->pause(); })) {
        return *failure;
    }
    return ActionResult::note(QStringLiteral("Collection paused."));
}

ActionResult AppModel::resume() {
    beginAction();
    if (auto failure = failureOf([this] { m_collector->resume(); })) {
        return *failure;
    }
    return ActionResult::note(QStringLiteral("Collection resumed."));
}

ActionResult AppModel::rescanFromBeginning() {
    beginAction();
    if (auto failure =
            failureOf([this] { storeDurably([this] { m_collector->resetWatermark(); }); })) {
        return *failure;
    }
    return ActionResult::note(QStringLiteral("Collection starts again from the oldest message."));
}

QCoro::Task<ActionResult> AppModel::allowContacts(Consent consent) {
    beginAction();
    QPointer<AppModel> self(this);
    // The consent lasts as long as this request, however it ends. No hook is replaced for it, so
    // the one the view installed goes on answering every other request.
    class ConsentGiven {
    public:
        explicit ConsentGiven(AppModel& model)
            : m_model(&model) {
            ++model.m_consentsGiven;
        }
        ~ConsentGiven() {
            if (m_model) {
                --m_model->m_consentsGiven;
            }
        }
        ConsentGiven(const ConsentGiven&) = delete;
        ConsentGiven& operator=(const ConsentGiven&) = delete;

    private:
        QPointer<AppModel> m_model;
    };
    std::optional<ConsentGiven> given;
    try {
        if (consent == Consent::givenByCaller) {
            // The caller is the user's answer: a refusal given earlier is asked again.
            const std::string key = ContactsAuthorization::key;
            if (m_dependencies.settings->string(key) == std::optional<std::string>("denied")) {
                m_dependencies.settings->setString(key, "notDetermined");
            }
            given.emplace(*this);
        }
        co_await requestContactsAccess();
    } catch (const std::exception& error) {
        if (!self) {
            co_return ActionResult::failure(shuttingDownMessage());
        }
        co_return conclude(ActionResult::failure(describe(error)));
    }
    if (!self) {
        co_return ActionResult::failure(shuttingDownMessage());
    }
    // Not granted: contactsAvailability shows it.
    if (m_contactsAvailability != ContactBridge::Availability::granted) {
        co_return ActionResult::failure(QStringLiteral("Contacts access was not granted."));
    }
    co_return ActionResult{};
}

bool AppModel::startAtLogin() const {
    return m_dependencies.settings->boolean(startAtLoginKey).value_or(false);
}

ActionResult AppModel::setStartAtLogin(bool on) {
    beginAction();
    if (on == startAtLogin()) {
        return {};
    }
    // Not stored, so not registered either: the switch keeps showing the stored choice.
    if (auto failure = failureOf([&] {
            storeDurably([&] { m_dependencies.settings->setBoolean(startAtLoginKey, on); });
        })) {
        return *failure;
    }
    Q_EMIT startAtLoginChanged(on);
    Q_EMIT changed();
    // A login item that cannot be registered leaves the choice on and is only logged.
    if (on) {
        registerLoginItem();
    } else {
        unregisterLoginItem();
    }
    return {};
}

ActionResult AppModel::openAccountPage() {
    beginAction();
    if (!m_auth->openAccountPage()) {
        return conclude(ActionResult::failure(
            QStringLiteral("The account page could not be opened in the web browser.")));
    }
    return {};
}

QCoro::Task<ActionResult> AppModel::chooseMessageSource(QString path) {
    QCoro::Task<ActionResult> change = changeMessageSource(std::move(path), std::nullopt);
    co_return co_await std::move(change);
}

QCoro::Task<ActionResult> AppModel::chooseDatabaseFile(QString path) {
    if (QFileInfo(path).isDir()) {
        beginAction();
        co_return conclude(ActionResult::failure(
            QStringLiteral("%1 is a folder, not a database file: choose it as an iPhone backup "
                           "folder.")
                .arg(path)));
    }
    QCoro::Task<ActionResult> change = changeMessageSource(std::move(path), std::nullopt);
    co_return co_await std::move(change);
}

QCoro::Task<ActionResult> AppModel::chooseBackupFolder(QString path) {
    const QFileInfo info(path);
    if (info.exists() && !info.isDir()) {
        beginAction();
        co_return conclude(ActionResult::failure(
            QStringLiteral("%1 is a file, not a backup folder: choose it as a database file.")
                .arg(path)));
    }
    QCoro::Task<ActionResult> change = changeMessageSource(std::move(path), std::nullopt);
    co_return co_await std::move(change);
}

QCoro::Task<ActionResult> AppModel::chooseBackupDevice(QString device) {
    const tern::MessageSource current = messageSource();
    if (current.isDefault()) {
        beginAction();
        co_return conclude(ActionResult::failure(
            QStringLiteral("Choose a folder of iPhone backups first: the device is picked among "
                           "its backups.")));
    }
    QCoro::Task<ActionResult> change =
        changeMessageSource(pathText(current.path()), std::move(device));
    co_return co_await std::move(change);
}

QCoro::Task<ActionResult> AppModel::useDefaultMessageSource() {
    QCoro::Task<ActionResult> change = changeMessageSource(std::nullopt, std::nullopt);
    co_return co_await std::move(change);
}

QCoro::Task<ActionResult> AppModel::recheckMessageSource() {
    beginAction();
    QPointer<AppModel> self(this);
    co_await refreshPermissions();
    if (!self) {
        co_return ActionResult::failure(shuttingDownMessage());
    }
    co_return conclude(sourceReport());
}

QCoro::Task<ActionResult> AppModel::changeMessageSource(std::optional<QString> path,
                                                        std::optional<QString> device) {
    beginAction();
    if (device && device->trimmed().isEmpty()) {
        co_return conclude(ActionResult::failure(QStringLiteral("Name the device to read.")));
    }
    if (path && !QDir::isAbsolutePath(*path)) {
        co_return conclude(ActionResult::failure(
            QStringLiteral("Give the Messages source as a full path, one that starts with /.")));
    }
    QPointer<AppModel> self(this);
    const std::optional<std::filesystem::path> chosen =
        path ? std::optional<std::filesystem::path>(
                   QFile::encodeName(QDir::cleanPath(*path)).toStdString())
             : std::nullopt;
    const std::optional<std::string> deviceName =
        device ? std::optional<std::string>(device->toStdString()) : std::nullopt;
    const tern::MessageSource before = messageSource();

    if (chosen && deviceName) {
        // A device no backup there has would leave the folder unreadable for no reason: it is
        // refused before it is stored.
        QCoro::Task<Permissions::SourceAccess> probing =
            offload([source = tern::MessageSource(*chosen, deviceName)] {
                return Permissions::probeMessageSource(source);
            });
        const Permissions::SourceAccess candidate = co_await std::move(probing);
        if (!self) {
            co_return ActionResult::failure(shuttingDownMessage());
        }
        if (candidate.problem &&
            candidate.problem->kind() == tern::SourceError::Kind::deviceNotFound) {
            co_return conclude(ActionResult::failure(text(candidate.problem->description())));
        }
        if (candidate.resolved &&
            candidate.resolved->kind == tern::ResolvedSource::Kind::databaseFile) {
            co_return conclude(ActionResult::failure(
                QStringLiteral("%1 is a database file, not a folder of iPhone backups: there is "
                               "no device to choose.")
                    .arg(pathText(*chosen))));
        }
    }

    const bool sameSource = before.isDefault() == !chosen.has_value() &&
                            (!chosen || before.path() == *chosen) && before.device() == deviceName;
    try {
        tern::MessageSourcePreferences preferences(*m_dependencies.settings);
        if (!chosen) {
            preferences.useDefault();
        } else if (!deviceName) {
            preferences.choose(*chosen);
        } else {
            if (before.isDefault() || before.path() != *chosen) {
                preferences.choose(*chosen);
            }
            preferences.chooseDevice(*deviceName);
        }
    } catch (const std::exception& error) {
        co_return conclude(ActionResult::failure(describe(error)));
    }

    QStringList notes;
    notes.append(chosen ? QStringLiteral("The Messages source is now %1.").arg(pathText(*chosen))
                        : QStringLiteral("The Messages source is now the database at its usual "
                                         "place, %1.")
                              .arg(pathText(tern::ChatDatabaseSnapshot::defaultSourcePath())));
    if (deviceName) {
        notes.append(QStringLiteral("The device to read is \u201C%1\u201D.").arg(*device));
    }
    if (!sameSource) {
        // The cursors count the row ids of the database read so far; another one has its own.
        const bool hadProgress =
            m_watermarks->watermark() > 0 || m_watermarks->backfillDone() ||
            m_watermarks->backfillCursor() != WatermarkStore::initialBackfillCursor;
        try {
            m_collector->resetWatermark();
        } catch (const std::exception& error) {
            co_return conclude(ActionResult{notes, describe(error)});
        }
        m_collectorLog.notice(QStringLiteral("the Messages source was changed; collection starts "
                                             "over from its newest message"));
        if (hadProgress) {
            notes.append(QStringLiteral("Collection starts over from the newest message of this "
                                        "source."));
        }
        Q_EMIT messageSourceChanged();
    }

    co_await refreshPermissions();
    if (!self) {
        co_return ActionResult::failure(shuttingDownMessage());
    }
    ActionResult report = sourceReport();
    notes.append(report.notes);
    co_return conclude(ActionResult{notes, report.error});
}

ActionResult AppModel::sourceReport() const {
    ActionResult report;
    const tern::MessageSource source = messageSource();
    if (source.isDefault()) {
        report.notes.append(QStringLiteral("Messages source: the database at its usual place, %1.")
                                .arg(pathText(source.path())));
    } else {
        report.notes.append(QStringLiteral("Messages source: %1.").arg(pathText(source.path())));
    }
    if (m_hasFullDiskAccess && m_sourceAccess.resolved) {
        const tern::ResolvedSource& resolved = *m_sourceAccess.resolved;
        if (resolved.kind == tern::ResolvedSource::Kind::databaseFile) {
            report.notes.append(QStringLiteral("Reading a Messages database file."));
        } else {
            QString line = QStringLiteral("Reading an iPhone backup");
            if (resolved.device && resolved.device->name) {
                line += QStringLiteral(" of \u201C%1\u201D").arg(text(*resolved.device->name));
            }
            if (resolved.device && resolved.device->lastBackup) {
                line += QStringLiteral(", made %1").arg(dateText(*resolved.device->lastBackup));
            }
            report.notes.append(line + QStringLiteral("."));
        }
        return report;
    }
    for (const tern::BackupDevice& device : sourceDevices()) {
        report.notes.append(deviceLine(device));
    }
    if (!m_hasFullDiskAccess) {
        report.error = sourceBlockedReason();
    }
    return report;
}

QCoro::Task<void> AppModel::relaunch() {
    std::function<void()> end = m_dependencies.relaunch;
    if (!end) {
        end = [] { vuvo::relaunch(); };
    }
    co_await endAfterShutdown(std::move(end));
}

QCoro::Task<void> AppModel::quit() {
    std::function<void()> end = m_dependencies.quit;
    if (!end) {
        end = [] { QCoreApplication::quit(); };
    }
    co_await endAfterShutdown(std::move(end));
}

QCoro::Task<void> AppModel::endAfterShutdown(std::function<void()> end) {
    if (m_ending) {
        co_return;
    }
    m_ending = true;
    QPointer<AppModel> self(this);
    // A new copy must not find this one still scanning, and no service may go away under a
    // suspended loop when the process ends.
    co_await shutdown();
    if (!self) {
        co_return;
    }
    end();
}

QString AppModel::scanCountText() const {
    if (!m_collector->hasScanned()) {
        return QStringLiteral("No scans yet.");
    }
    const std::int64_t count = m_watermarks->messagesLast24hCount();
    if (count < 1) {
        return QStringLiteral("No messages scanned in the last 24 hours");
    }
    return QLocale().toString(qint64(count)) +
           QStringLiteral(" messages scanned in the last 24 hours");
}

std::optional<QString> AppModel::shownScanError() const {
    const QList<ScanSummary>& history = m_collector->history();
    if (history.isEmpty() || blockedReason()) {
        return std::nullopt;
    }
    return history.front().error;
}

} // namespace vuvo
