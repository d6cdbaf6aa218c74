#include "VuvoVuvad/platform/linux/LogindWakeMonitor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QStringList>

namespace vuvo {

namespace {

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sleepSignal = QStringLiteral("PrepareForSleep");

bool hasLoginManager(const QDBusConnection& bus) {
    const QDBusConnectionInterface* daemon = bus.interface();
    if (daemon == nullptr) {
        return false;
    }
    const QDBusReply<bool> running = daemon->isServiceRegistered(loginService);
    if (running.isValid() && running.value()) {
        return true;
    }
    const QDBusReply<QStringList> startable = daemon->activatableServiceNames();
    return startable.isValid() && startable.value().contains(loginService);
}

} // namespace

struct LogindWakeMonitor::Bus {
    QDBusConnection connection;
};

LogindWakeMonitor::LogindWakeMonitor(QObject* parent)
    : WakeMonitor(parent)
    , m_bus(std::make_unique<Bus>(Bus{QDBusConnection::systemBus()})) {
    subscribe();
}

LogindWakeMonitor::LogindWakeMonitor(const QString& connectionName, QObject* parent)
    : WakeMonitor(parent)
    , m_bus(std::make_unique<Bus>(Bus{QDBusConnection(connectionName)})) {
    subscribe();
}

LogindWakeMonitor::~LogindWakeMonitor() {
    if (m_subscribed) {
        m_bus->connection.disconnect(QString(), managerPath, managerInterface, sleepSignal, this,
                                     SLOT(prepareForSleep(bool)));
    }
}

void LogindWakeMonitor::subscribe() {
    QDBusConnection& bus = m_bus->connection;
    if (!bus.isConnected()) {
        return;
    }
    // Matched on path, interface and member only: the sender's name is not checked, so the
    // subscription also holds across a restart of logind. A stray signal of the same shape costs
    // no more than an early scan.
    m_subscribed = bus.connect(QString(), managerPath, managerInterface, sleepSignal, this,
                               SLOT(prepareForSleep(bool)));
    m_connected = m_subscribed && hasLoginManager(bus);
}

void LogindWakeMonitor::prepareForSleep(bool starting) {
    if (!starting) {
        Q_EMIT didWake();
    }
}

} // namespace vuvo
