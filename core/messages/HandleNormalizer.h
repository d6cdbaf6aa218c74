#pragma once

#include "core/messages/Handle.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The match key of a handle: the canonical form in which known-contact hints and identity-index
// keys are compared, by exact equality.
namespace tern::HandleNormalizer {

// A phone number with fewer digits (Unicode scalars of category Nd) than this has no key.
inline constexpr std::size_t phoneMinDigits = 7;

// Every decimal digit of any script, unconverted; eleven digits starting with ASCII '1' lose it.
std::string phoneDigits(std::string_view text);

// Phone: its digits when there are at least seven. Email: trimmed and lower-cased, when not empty.
std::optional<std::string> matchHint(const Handle& handle);

} // namespace tern::HandleNormalizer
