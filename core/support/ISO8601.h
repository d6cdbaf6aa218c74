#pragma once

#include "core/support/Date.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tern::ISO8601 {

// "2024-03-01T17:05:09Z": UTC, whole seconds (truncated toward the past), literal Z.
std::string format(Date date);

// The same text as format, appended to `out` (the record writer's path: no temporary string, no
// printf).
void append(std::string& out, Date date);

// The most bytes write() puts down: a sign, 18 digits of year and "-MM-DDTHH:MM:SSZ".
inline constexpr std::size_t longestLength = 40;

// The same text written at `at`, which has room for longestLength bytes; returns its end.
char* write(char* at, Date date);

// Accepts "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM" / "-HH:MM" offset; no fraction.
// Anything else, including an impossible calendar date, reads as no value.
std::optional<Date> parse(std::string_view text);

} // namespace tern::ISO8601
