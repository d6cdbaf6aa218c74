#include "VuvoVuvad/update/UpdaterService.h"

#include "VuvoVuvad/config/Configuration.h"

#include <QMetaObject>
#include <QThread>
#include <utility>

namespace vuvo {
namespace {

// The scheme exactly as written: QUrl lower-cases schemes, and a feed written "HTTPS://" is
// refused like any other that is not "https".
bool hasHTTPSScheme(const QString& text, const QUrl& url) {
    if (!url.isValid() || url.scheme().isEmpty()) {
        return false;
    }
    return QStringView(text).left(text.indexOf(u':')) == QStringLiteral("https");
}

} // namespace

UpdaterService::UpdaterService(QObject* parent)
    : UpdaterService(UpdateController::Services{}, parent) {}

UpdaterService::UpdaterService(UpdateController::Services services, QObject* parent)
    : QObject(parent) {
    const QString publicKey =
        Configuration::infoValue(Configuration::Keys::updateSigningPublicKey, QString());
    if (publicKey.isEmpty()) {
        m_configurationError =
            QStringLiteral("No update signing key is configured in this build, so updates "
                           "cannot be verified. This build will not self-update.");
        return;
    }
    const QString feed = Configuration::infoValue(Configuration::Keys::updateFeedURL, QString());
    const QUrl feedURL(feed, QUrl::StrictMode);
    if (!hasHTTPSScheme(feed, feedURL)) {
        m_configurationError = QStringLiteral(
            "The update feed URL is missing or not HTTPS. This build will not self-update.");
        return;
    }
    m_controller = std::make_unique<UpdateController>(feedURL, publicKey.trimmed().toUtf8(),
                                                      std::move(services));
    UpdateController* const controller = m_controller.get();
    connect(controller, &UpdateController::automaticallyChecksChanged, this,
            &UpdaterService::automaticallyChecksChanged);
    // The controller is the checker whose reminders this service answers: an update found in
    // the background is left to the status icon, one the person looks at clears it.
    connect(controller, &UpdateController::updateFoundInBackground, this,
            [this] { willHandleShowingUpdate(false); });
    connect(controller, &UpdateController::updateShown, this, [this] { didGiveUserAttention(); });
    controller->start();
}

UpdaterService::~UpdaterService() = default;

QString UpdaterService::logSubsystem() {
    return Configuration::applicationIdentifier() + QStringLiteral(".update");
}

void UpdaterService::setLastCheck(std::optional<QDateTime> lastCheck) {
    if (m_lastCheck == lastCheck) {
        return;
    }
    m_lastCheck = std::move(lastCheck);
    Q_EMIT lastCheckChanged();
}

bool UpdaterService::automaticallyChecks() const noexcept {
    return m_controller && m_controller->automaticallyChecks();
}

void UpdaterService::setAutomaticallyChecks(bool automaticallyChecks) {
    if (!m_controller) {
        return;
    }
    m_controller->setAutomaticallyChecks(automaticallyChecks);
}

void UpdaterService::checkForUpdates() {
    if (!m_controller) {
        return;
    }
    setLastCheck(QDateTime::currentDateTimeUtc());
    Q_EMIT updateInterfaceRequested();
    m_controller->checkNow();
}

void UpdaterService::willHandleShowingUpdate(bool handleShowingUpdate) {
    if (handleShowingUpdate || !m_controller) {
        return;
    }
    QMetaObject::invokeMethod(
        this, [this] { setUpdateAwaitingAttention(true); }, Qt::QueuedConnection);
}

void UpdaterService::didGiveUserAttention() {
    QMetaObject::invokeMethod(
        this, [this] { setUpdateAwaitingAttention(false); }, Qt::QueuedConnection);
}

void UpdaterService::setUpdateAwaitingAttention(bool awaiting) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_updateAwaitingAttention == awaiting) {
        return;
    }
    m_updateAwaitingAttention = awaiting;
    Q_EMIT updateAwaitingAttentionChanged();
}

} // namespace vuvo
