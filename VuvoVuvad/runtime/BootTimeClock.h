#pragma once

#include "VuvoVuvad/runtime/Clock.h"

namespace vuvo {

// The production clock. Monotonic time is CLOCK_BOOTTIME, which keeps counting while the machine
// is suspended, so a 900-second pause ends 900 seconds after it began even if the lid was closed
// in between (Qt's timers run on CLOCK_MONOTONIC, which stops during suspend). Each sleep waits on
// its own timerfd armed with the absolute deadline and watched by a QSocketNotifier on the calling
// thread.
class BootTimeClock final : public Clock {
public:
    Duration now() const override;
    tern::Date wallNow() const override;

    // A stop request may come from any thread: it only re-arms the sleep's timer to fire at once,
    // and the sleep then resumes on its own thread and throws tern::CancellationError.
    QCoro::Task<void> sleep(Duration duration, std::stop_token token = {}) override;
};

} // namespace vuvo
