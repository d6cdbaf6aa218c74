#include "VuvoVuvad/platform/linux/FreedesktopNotifier.h"

#include "VuvoVuvad/config/Configuration.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace vuvo {

namespace {

const QString notificationService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationPath = QStringLiteral("/org/freedesktop/Notifications");
const QString notificationInterface = QStringLiteral("org.freedesktop.Notifications");
// The service decides how long a notification stays.
constexpr qint32 serviceDefaultTimeout = -1;
constexpr uchar normalUrgency = 1;

} // namespace

struct FreedesktopNotifier::Bus {
    QDBusConnection connection;
};

FreedesktopNotifier::FreedesktopNotifier(LogSink& log, QObject* parent)
    : QObject(parent)
    , m_bus(std::make_unique<Bus>(Bus{QDBusConnection::sessionBus()}))
    , m_log(log, QStringLiteral("lifecycle")) {}

FreedesktopNotifier::FreedesktopNotifier(const QString& connectionName, LogSink& log,
                                         QObject* parent)
    : QObject(parent)
    , m_bus(std::make_unique<Bus>(Bus{QDBusConnection(connectionName)}))
    , m_log(log, QStringLiteral("lifecycle")) {}

FreedesktopNotifier::~FreedesktopNotifier() = default;

void FreedesktopNotifier::show(const QString& summary, const QString& body) {
    if (!m_bus->connection.isConnected()) {
        fail(QStringLiteral("there is no session bus"));
        return;
    }
    // The icon and the desktop entry are both named after the application identifier, as the
    // package installs them.
    const QString identifier = Configuration::applicationIdentifier();
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), identifier},
        {QStringLiteral("urgency"), QVariant::fromValue(normalUrgency)},
    };
    QDBusMessage call = QDBusMessage::createMethodCall(
        notificationService, notificationPath, notificationInterface, QStringLiteral("Notify"));
    call << Configuration::displayName() << quint32(m_lastID) << identifier << summary << body
         << QStringList() << hints << serviceDefaultTimeout;

    auto* watcher = new QDBusPendingCallWatcher(m_bus->connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<quint32> reply = *finished;
                if (reply.isError()) {
                    fail(QStringLiteral("no notification service answers on the session bus (%1)")
                             .arg(reply.error().name()));
                    return;
                }
                m_lastID = reply.value();
                Q_EMIT answered(true);
            });
}

void FreedesktopNotifier::fail(const QString& why) {
    // A desktop without notifications stays without them: once in the log is enough.
    if (!m_failureLogged) {
        m_failureLogged = true;
        m_log.notice(QStringLiteral("Desktop notifications are not shown: %1.").arg(why));
    }
    Q_EMIT answered(false);
}

} // namespace vuvo
