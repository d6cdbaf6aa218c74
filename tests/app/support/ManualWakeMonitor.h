#pragma once

#include "VuvoVuvad/platform/WakeMonitor.h"

namespace vuvo {

// A WakeMonitor for tests that listens to nothing: the test announces the wake-ups itself.
class ManualWakeMonitor final : public WakeMonitor {
    Q_OBJECT

public:
    explicit ManualWakeMonitor(QObject* parent = nullptr)
        : WakeMonitor(parent) {}

    // Sends didWake(), as the system would after a sleep.
    void wake() { Q_EMIT didWake(); }
};

} // namespace vuvo
