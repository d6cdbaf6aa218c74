#pragma once

#include <QDBusConnection>
#include <QObject>

namespace vuvo {

// Tells when the computer has woken from sleep. logind announces PrepareForSleep(true) on the
// system bus before it suspends and PrepareForSleep(false) once the machine runs again; the
// second one is the wake-up.
//
// Without a system bus, or without logind on it, there are simply no events. Lives on the thread
// that creates it.
class WakeMonitor : public QObject {
    Q_OBJECT

public:
    // Listens on the system bus.
    explicit WakeMonitor(QObject* parent = nullptr);
    // Listens on `bus` instead (tests use a private bus).
    explicit WakeMonitor(const QDBusConnection& bus, QObject* parent = nullptr);
    ~WakeMonitor() override;

    // Whether the bus is reachable, the subscription was accepted and logind is on the bus
    // (running or startable on demand).
    bool isConnected() const noexcept { return m_connected; }

Q_SIGNALS:
    void didWake();

private Q_SLOTS:
    void prepareForSleep(bool starting);

private:
    QDBusConnection m_bus;
    bool m_subscribed = false;
    bool m_connected = false;
};

} // namespace vuvo
