#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
namespace tern::UTF8 {

// The length of the well-formed sequence starting at bytes[index], or 0 when it is ill-formed.
std::size_t sequenceLength(std::string_view bytes, std::size_t index) noexcept;

bool isValid(std::string_view bytes) noexcept;

// One scalar of the text: its value, or U+FFFD for an ill-formed sequence, and how many bytes it
// takes (a maximal ill-formed subpart counts as one scalar).
struct Scalar {
    char32_t value;
    std::size_t length;
};
Scalar scalarAt(std::string_view bytes, std::size_t index) noexcept;

// The text with every maximal ill-formed subpart replaced by U+FFFD, the way the Unicode
// standard recommends; valid input comes back unchanged.
std::string repaired(std::string_view bytes);

} // namespace tern::UTF8
