#pragma once

#include <QObject>

namespace vuvo {

// Tells when the computer has woken from sleep; Platform::makeWakeMonitor() builds the one that
// listens to this system. A system that cannot tell simply sends no events.
class WakeMonitor : public QObject {
    Q_OBJECT

public:
    ~WakeMonitor() override = default;

Q_SIGNALS:
    // The machine runs again after a sleep.
    void didWake();

protected:
    explicit WakeMonitor(QObject* parent = nullptr)
        : QObject(parent) {}
};

} // namespace vuvo
