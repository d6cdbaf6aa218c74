#include "VuvoVuvad/app/AppModel.h"

#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/contacts/VCardAddressBook.h"
#include "VuvoVuvad/log/LogReader.h"
#include "VuvoVuvad/platform/Browser.h"
#include "VuvoVuvad/platform/LoginItem.h"
#include "VuvoVuvad/platform/Permissions.h"
#include "VuvoVuvad/platform/ProcessUtilities.h"
#include "VuvoVuvad/platform/WakeMonitor.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "VuvoVuvad/runtime/Offload.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "core/account/CardWallSignal.h"
#include "core/account/CardWallStore.h"
#include "core/messages/CollectionPreferences.h"
#include "core/support/CancellationError.h"
#include "core/support/Defaults.h"

#include <QCoro/QCoroSignal>
#include <QStringList>
#include <algorithm>
#include <exception>
#include <utility>

namespace vuvo {

namespace {

using namespace std::chrono_literals;

} // namespace

// A running loop (the scan loop or the icon flash): how to stop it.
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
    , m_log(*m_dependencies.logSink, QStringLiteral("lifecycle")) {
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
    m_updater = std::make_unique<UpdaterService>();

    std::unique_ptr<AddressBook> addressBook = std::move(with.addressBook);
    if (!addressBook) {
        // The address book asks through the model, so that the hook can be replaced later.
        addressBook = std::make_unique<VCardAddressBook>(
            *with.settings, [self = QPointer<AppModel>(this)]() -> QCoro::Task<bool> {
                return askForContactsConsent(self);
            });
    }
    m_contacts = std::make_unique<ContactBridge>(*with.logSink, std::move(addressBook));

    const tern::CollectionPreferences preferences(*with.settings);
    m_mode = preferences.mode();
    m_scope = preferences.scope();

    m_watermarks = std::make_unique<WatermarkStore>(*with.settings);
    m_collector = std::make_unique<CollectorService>(
        *m_watermarks, IngestClient(makeClient(ingestRequestTimeout)), *with.settings, *with.clock,
        *with.logSink, with.collection ? *with.collection : CollectorService::Options::standard());
    m_cardWall = std::make_unique<CardWallMonitor>(tern::CardWallStore(*with.settings),
                                                   makeClient(cardWallRequestTimeout), *with.clock,
                                                   *with.logSink);

    m_hasFullDiskAccess =
        with.probeFullDiskAccess ? with.probeFullDiskAccess() : Permissions::hasFullDiskAccess();

    // Changes of the services reach the model after they have been applied.
    const auto forward = [this] { serviceChanged(); };
    const auto queued = Qt::QueuedConnection;
    connect(m_auth.get(), &AuthService::isSignedInChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::accountEmailChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::isSigningInChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::lastErrorChanged, this, forward, queued);
    connect(m_auth.get(), &AuthService::needsAccountChanged, this, forward, queued);
    connect(m_collector.get(), &CollectorService::isScanningChanged, this, forward, queued);
    connect(m_collector.get(), &CollectorService::isPausedChanged, this, forward, queued);
    connect(m_collector.get(), &CollectorService::historyChanged, this, forward, queued);
    connect(m_collector.get(), &CollectorService::lastErrorChanged, this, forward, queued);
    connect(m_updater.get(), &UpdaterService::updateAwaitingAttentionChanged, this, forward,
            queued);
    connect(m_updater.get(), &UpdaterService::configurationErrorChanged, this, forward, queued);
    connect(m_cardWall.get(), &CardWallMonitor::stateChanged, this, forward, queued);

    // Signing in makes the monitor look at the account at once; signing out forgets the wall.
    m_lastSignedIn = m_auth->isSignedIn();
    connect(m_auth.get(), &AuthService::isSignedInChanged, this, [this](bool signedIn) {
        if (signedIn == m_lastSignedIn) {
            return;
        }
        m_lastSignedIn = signedIn;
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

    synchronizeFlash();
    startCollecting();
}

AppModel::~AppModel() {
    if (m_flashTask) {
        m_flashTask->stop.request_stop();
    }
    if (m_scanLoop) {
        m_scanLoop->stop.request_stop();
    }
    m_lifetime.request_stop();
}

QCoro::Task<bool> AppModel::askForContactsConsent(QPointer<AppModel> model) {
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
    return !m_auth->isSignedIn() || !m_hasFullDiskAccess;
}

std::optional<QString> AppModel::blockedReason() const {
    if (!m_auth->isSignedIn()) {
        return QStringLiteral("Sign in to start collecting.");
    }
    if (m_cardWall->state().wall) {
        return QStringLiteral("Paused until a payment method is on file.");
    }
    if (!m_hasFullDiskAccess) {
        return QStringLiteral("Full Disk Access is required to read Messages.");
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

bool AppModel::reduceMotion() const {
    return m_dependencies.reduceMotion && m_dependencies.reduceMotion();
}

// Stored state

void AppModel::setMode(tern::CollectionMode mode) {
    if (mode != m_mode) {
        m_mode = mode;
        Q_EMIT modeChanged(mode);
        Q_EMIT changed();
    }
    tern::CollectionPreferences(*m_dependencies.settings).setMode(mode);
}

void AppModel::setScope(tern::ThreadScope scope) {
    if (scope != m_scope) {
        m_scope = scope;
        Q_EMIT scopeChanged(scope);
        Q_EMIT changed();
    }
    tern::CollectionPreferences(*m_dependencies.settings).setScope(scope);
}

void AppModel::setHasFullDiskAccess(bool value) {
    if (value == m_hasFullDiskAccess) {
        return;
    }
    m_hasFullDiskAccess = value;
    Q_EMIT hasFullDiskAccessChanged(value);
    Q_EMIT changed();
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
}

void AppModel::reduceMotionChanged() {
    serviceChanged();
}

void AppModel::setConsentHook(ContactsAuthorization::ConsentHook hook) {
    m_dependencies.consentHook = std::move(hook);
}

// The icon flash

void AppModel::synchronizeFlash() {
    const bool shouldRun = needsAttention() && !reduceMotion() && !m_collector->isScanning() &&
                           !m_collector->isPaused() && !m_cardWall->state().wall;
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
    if (m_scanLoop) {
        return;
    }
    pruneFinishedTasks();
    m_loopSleeping = false;
    m_scanLoop = std::make_shared<Loop>();
    m_tasks.push_back(runLoop(QPointer<AppModel>(this), m_scanLoop));
}

void AppModel::pruneFinishedTasks() {
    std::erase_if(m_tasks, [](const QCoro::Task<void>& task) { return task.isReady(); });
}

std::chrono::seconds AppModel::waitAfterScan() const {
    if (m_cardWall->state().wall) {
        return blockedWait;
    }
    if (m_consecutiveFailures <= 0) {
        return scanInterval;
    }
    const std::int64_t exponent = std::min<std::int64_t>(m_consecutiveFailures - 1, 5);
    return std::min(backoffUnit * (std::int64_t{1} << exponent), backoffCap);
}

QCoro::Task<void> AppModel::runLoop(QPointer<AppModel> model, std::shared_ptr<Loop> loop) {
    const std::stop_token stop = loop->stop.get_token();
    Clock& clock = *model->m_dependencies.clock;
    while (model && !stop.stop_requested()) {
        std::chrono::seconds wait = blockedWait;
        try {
            if (model->m_auth->isSignedIn()) {
                co_await model->m_cardWall->settle(stop);
            }
            if (!model) {
                co_return;
            }
            if (!model->blockedReason()) {
                co_await model->performScan(stop);
                if (!model) {
                    co_return;
                }
                wait = model->waitAfterScan();
            }
        } catch (const tern::CancellationError&) {
            co_return;
        } catch (const std::exception& error) {
            // The services report their own failures; anything that still gets here is a fault
            // of ours, and the loop must go on regardless.
            if (model) {
                model->m_log.error(QStringLiteral("scan loop: %1").arg(describe(error)));
            }
        }
        if (!model || stop.stop_requested()) {
            co_return;
        }
        model->m_loopSleeping = true;
        try {
            co_await clock.sleep(wait, stop);
        } catch (const tern::CancellationError&) {
            co_return;
        }
        if (!model || stop.stop_requested()) {
            co_return;
        }
        model->m_loopSleeping = false;
    }
}

QCoro::Task<void> AppModel::performScan() {
    return performScan(m_lifetime.get_token());
}

QCoro::Task<void> AppModel::performScan(std::stop_token stop) {
    const auto newestID = [this]() -> std::optional<QUuid> {
        const QList<ScanSummary>& history = m_collector->history();
        return history.isEmpty() ? std::nullopt : std::optional<QUuid>(history.front().id);
    };
    const std::optional<QUuid> before = newestID();
    co_await scanOnce(stop);
    const std::optional<QUuid> after = newestID();
    if (!after || after == before) {
        co_return;
    }
    const ScanSummary& newest = m_collector->history().front();
    if (newest.error && !newest.cardRequired) {
        ++m_consecutiveFailures;
    } else {
        m_consecutiveFailures = 0;
    }
}

QCoro::Task<void> AppModel::scanOnce(std::stop_token stop) {
    if (blockedReason()) {
        co_return;
    }
    const IngestClient ingest(makeClient(ingestRequestTimeout));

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
        const ContactBridge::Expansion expansion = co_await m_contacts->expand(std::move(fetched));
        m_knownHandleHints = expansion.hints;
        readContactsAvailability();
        if (m_contactsAvailability != ContactBridge::Availability::granted) {
            m_collector->noteContactsUnavailable();
        } else if (expansion.added == 0) {
            m_collector->noteContactsAddedNothing(expansion.scanned);
        }
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const APIError& error) {
            if (tern::CardWallSignal::isCardRequired(error.status(), error.body())) {
                m_cardWall->ingestRefused();
                restartSleepingLoop();
                co_return;
            }
        } catch (...) {
        }
        if (m_scope == tern::ThreadScope::knownContactsOnly) {
            m_collector->recordAbort(
                QStringLiteral("Could not fetch the known-contact list, so this scan was skipped "
                               "rather than reporting a false empty result: ") +
                describe(failure));
            co_return;
        }
    }

    ContactBridge::IdentityIndex index;
    if (m_contacts->availability() == ContactBridge::Availability::granted) {
        index = co_await m_contacts->buildIdentityIndexAsync();
    }

    const std::optional<ScanSummary> summary = co_await m_collector->runScan(
        m_mode, m_scope, m_knownHandleHints, std::nullopt, std::move(index), stop);
    if (summary && summary->cardRequired) {
        m_cardWall->ingestRefused();
        restartSleepingLoop();
        co_return;
    }
    co_await sendDiagnostics(ingest, stop);
}

QCoro::Task<void> AppModel::sendDiagnostics(IngestClient ingest, std::stop_token stop) {
    if (!m_dependencies.logStore) {
        co_return;
    }
    const QStringList lines =
        co_await LogReader::recentLines(*m_dependencies.logStore, diagnosticsMinutes);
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

// Prompts and controls

QCoro::Task<void> AppModel::refreshPermissions() {
    QPointer<AppModel> self(this);
    std::function<bool()> probe = m_dependencies.probeFullDiskAccess
                                      ? m_dependencies.probeFullDiskAccess
                                      : std::function<bool()>(&Permissions::hasFullDiskAccess);
    const bool granted = co_await offload(std::move(probe));
    if (!self || granted == m_hasFullDiskAccess) {
        co_return;
    }
    setHasFullDiskAccess(granted);
    synchronizeFlash();
    startCollecting();
}

QCoro::Task<void> AppModel::requestContactsAccess() {
    const bool debugged = m_dependencies.isDebuggerAttached ? m_dependencies.isDebuggerAttached()
                                                            : isDebuggerAttached();
    if (debugged) {
        m_collector->noteDebuggerBlocksPrompt();
        co_return;
    }
    try {
        co_await m_dependencies.clock->sleep(contactsPromptDelay, m_lifetime.get_token());
    } catch (const tern::CancellationError&) {
    }
    if (!co_await m_contacts->requestAccess()) {
        m_collector->noteContactsRequestIgnored();
    }
    readContactsAvailability();
    if (m_contactsAvailability == ContactBridge::Availability::granted) {
        m_collector->resetWatermark();
        co_await performScan();
    }
}

QCoro::Task<void> AppModel::menuOpened() {
    if (!m_auth->isSignedIn() || !m_cardWall->state().wall) {
        co_return;
    }
    const bool cleared = co_await m_cardWall->probeFromMenu(m_lifetime.get_token());
    if (cleared) {
        restartSleepingLoop();
    }
}

void AppModel::restartSleepingLoop() {
    // A scan run outside the loop (scan now, the contacts flow) may have hit the card wall while
    // the loop sleeps out a quarter of an hour; restarted, it settles the monitor at once and
    // then re-checks every 30 seconds, so collection resumes within one poll after the wall goes.
    if (!m_loopSleeping) {
        return;
    }
    if (m_scanLoop) {
        m_scanLoop->stop.request_stop();
        m_scanLoop.reset();
    }
    m_loopSleeping = false;
    startCollecting();
}

void AppModel::openBillingPage() {
    m_cardWall->setFastPollUntil(m_dependencies.clock->wallNow() + billingFastPollWindow);
    const QUrl url(m_webBaseURL + QStringLiteral("/dashboard/billing"), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        return;
    }
    if (m_dependencies.openURL) {
        m_dependencies.openURL(url);
    } else {
        Browser::open(url);
    }
}

void AppModel::relaunch() {
    if (m_dependencies.relaunch) {
        m_dependencies.relaunch();
    } else {
        vuvo::relaunch();
    }
}

void AppModel::registerLoginItem() {
    if (m_dependencies.loginItem) {
        m_dependencies.loginItem->registerLoginItem();
    }
}

void AppModel::unregisterLoginItem() {
    if (m_dependencies.loginItem) {
        m_dependencies.loginItem->unregisterLoginItem();
    }
}

QCoro::Task<void> AppModel::shutdown() {
    if (m_flashTask) {
        m_flashTask->stop.request_stop();
        m_flashTask.reset();
    }
    if (m_scanLoop) {
        m_scanLoop->stop.request_stop();
        m_scanLoop.reset();
    }
    m_lifetime.request_stop();
    m_loopSleeping = false;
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
    // Later operations (a restarted loop) get a fresh lifetime.
    m_lifetime = std::stop_source();
}

} // namespace vuvo
