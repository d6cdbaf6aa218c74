#include "core/messages/AppleEpoch.h"

#include <limits>

namespace tern::AppleEpoch {

namespace {

constexpr std::int64_t microsecondsPerSecond = 1'000'000;
constexpr std::int64_t offsetMicroseconds = offsetFromUnix * microsecondsPerSecond;

} // namespace

std::int64_t rawNanoseconds(Date date) {
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();

    // Microseconds become nanoseconds exactly, so nothing is truncated; only the range can run
    // out, and then the count sticks at the limit instead of wrapping.
    std::int64_t microseconds = 0;
    if (__builtin_sub_overflow(date.time_since_epoch().count(), offsetMicroseconds,
                               &microseconds)) {
        return lowest;
    }
    std::int64_t nanoseconds = 0;
    if (__builtin_mul_overflow(microseconds, std::int64_t{1000}, &nanoseconds)) {
        return microseconds < 0 ? lowest : highest;
    }
    return nanoseconds;
}

std::int64_t rawSeconds(Date date) {
    // Split at the Unix epoch first so that no subtraction can overflow, then move the whole
    // seconds to 2001 and round the fraction toward zero there.
    const std::int64_t count = date.time_since_epoch().count();
    std::int64_t seconds = count / microsecondsPerSecond - offsetFromUnix;
    const std::int64_t fraction = count % microsecondsPerSecond;
    if (seconds < 0 && fraction > 0) {
        ++seconds;
    } else if (seconds > 0 && fraction < 0) {
        --seconds;
    }
    return seconds;
}

std::optional<Date> date(std::int64_t raw) {
    if (raw < 1) {
        return std::nullopt;
    }
    if (raw > largestSecondsValue) {
        // Nanoseconds. Integer division stands in for dividing by 10^9 in floating point: it is
        // exact to the microsecond, which is all a Date holds, and cannot overflow (INT64_MAX
        // nanoseconds after 2001 is in the year 2293).
        return Date{std::chrono::microseconds{raw / 1000 + offsetMicroseconds}};
    }
    return Date{std::chrono::microseconds{(raw + offsetFromUnix) * microsecondsPerSecond}};
}

} // namespace tern::AppleEpoch
