#pragma once

#include <chrono>

namespace tern {

// A point in wall-clock time. Microsecond resolution keeps the whole range a Messages database can
// hold (seconds since 2001 up to 99999999999, about the year 5170) inside 64 bits, which the
// nanosecond system_clock of libstdc++ cannot (it ends in 2262).
using Date = std::chrono::sys_time<std::chrono::microseconds>;

} // namespace tern
