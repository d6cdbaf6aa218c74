#pragma once

#include "core/support/Date.h"

#include <cstdint>
#include <optional>

// Conversion between the Messages database's date column and wall-clock time. Messages counts
// from 2001-01-01T00:00:00Z, in nanoseconds (older databases: whole seconds).
namespace tern::AppleEpoch {

// Seconds from 1970-01-01T00:00:00Z to 2001-01-01T00:00:00Z.
inline constexpr std::int64_t offsetFromUnix = 978307200;

// Raw values above this are nanoseconds; positive values up to it are seconds.
inline constexpr std::int64_t largestSecondsValue = 99999999999;

// Nanoseconds since 2001-01-01, truncated toward zero. Saturates at the 64-bit limits for dates
// more than about 292 years away from 2001.
std::int64_t rawNanoseconds(Date date);

// Whole seconds since 2001-01-01, truncated toward zero (the old databases' unit).
std::int64_t rawSeconds(Date date);

// A raw date column value as a date: below 1 has none; above 99999999999 is nanoseconds;
// otherwise seconds.
std::optional<Date> date(std::int64_t raw);

} // namespace tern::AppleEpoch
