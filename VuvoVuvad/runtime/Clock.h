#pragma once

#include "core/support/Date.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <stop_token>

namespace vuvo {

// The one source of time for every service: a monotonic clock that keeps counting while the
// machine is suspended, the wall clock, and cancellable waits on the monotonic clock. Production
// uses BootTimeClock; tests use VirtualClock, on which a 900-second wait takes no real time.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;

    // Monotonic time, suspended time included (CLOCK_BOOTTIME in production).
    virtual Duration now() const = 0;
    // Wall-clock time, for stored dates and log entries.
    virtual tern::Date wallNow() const = 0;

    // Resumes on the calling (main) thread once `duration` has passed on this clock, or throws
    // tern::CancellationError as soon as `token` is stopped (at once if it already is). A
    // duration of zero or less still yields to the event loop once.
    virtual QCoro::Task<void> sleep(Duration duration, std::stop_token token = {}) = 0;
};

} // namespace vuvo
