#include "VuvoVuvad/platform/linux/WakeMonitor.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QString>
#include <QStringList>

namespace vuvo {

namespace {

using namespace Qt::StringLiterals;

const QString loginService = u"org.freedesktop.login1"_s;
const QString managerPath = u"/org/freedesktop/login1"_s;
const QString managerInterface = u"org.freedesktop.login1.Manager"_s;
const QString sleepSignal = u"PrepareForSleep"_s;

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

WakeMonitor::WakeMonitor(QObject* parent)
    : WakeMonitor(QDBusConnection::systemBus(), parent) {}

WakeMonitor::WakeMonitor(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , m_bus(bus) {
    if (!m_bus.isConnected()) {
        return;
    }
    // Matched on path, interface and member only: the sender's name is not checked, so the
    // subscription also holds across a restart of logind. A stray signal of the same shape costs
    // no more than an early scan.
    m_subscribed = m_bus.connect(QString(), managerPath, managerInterface, sleepSignal, this,
                                 SLOT(prepareForSleep(bool)));
    m_connected = m_subscribed && hasLoginManager(m_bus);
}

WakeMonitor::~WakeMonitor() {
    if (m_subscribed) {
        m_bus.disconnect(QString(), managerPath, managerInterface, sleepSignal, this,
                         SLOT(prepareForSleep(bool)));
    }
}

void WakeMonitor::prepareForSleep(bool starting) {
    if (!starting) {
        Q_EMIT didWake();
    }
}

} // namespace vuvo
