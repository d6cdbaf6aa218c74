#pragma once

#include "VuvoVuvad/platform/WakeMonitor.h"

#include <QString>
#include <memory>

namespace vuvo {

// Wake-ups as logind announces them: PrepareForSleep(true) on the system bus before it suspends
// and PrepareForSleep(false) once the machine runs again; the second one is the wake-up.
//
// Without a system bus, or without logind on it, there are simply no events. Lives on the thread
// that creates it.
class LogindWakeMonitor final : public WakeMonitor {
    Q_OBJECT

public:
    // Listens on the system bus.
    explicit LogindWakeMonitor(QObject* parent = nullptr);
    // Listens on the bus connection opened under `connectionName` instead (tests open one to a
    // private bus); a name without an open connection means no bus.
    explicit LogindWakeMonitor(const QString& connectionName, QObject* parent = nullptr);
    ~LogindWakeMonitor() override;

    // Whether the bus is reachable, the subscription was accepted and logind is on the bus
    // (running or startable on demand).
    bool isConnected() const noexcept { return m_connected; }

private Q_SLOTS:
    void prepareForSleep(bool starting);

private:
    // The bus connection, kept open for as long as the subscription lasts.
    struct Bus;

    void subscribe();

    std::unique_ptr<Bus> m_bus;
    bool m_subscribed = false;
    bool m_connected = false;
};

} // namespace vuvo
