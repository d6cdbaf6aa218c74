#pragma once

#include "core/support/Bytes.h"

#include <cstddef>

// Checks the bytes of a property list before libplist parses them. libplist builds and frees its
// trees recursively, so a list nested a few ten thousand levels deep runs it out of stack, and it
// parses every reference of a binary list anew, so containers that share their children expand
// exponentially. Both are refused here, as is anything this check cannot follow exactly as the
// parser would (XML constructs a plist does not use, a binary list that is not well-formed).
// The binary form is measured by BinaryPlistScan, which the keyed-archive reader uses too.
namespace tern::PropertyListShape {

// Levels of nesting a list may have, counting the values inside the innermost container: a
// dictionary of strings is 2 levels deep. The lists of a backup need about 6.
inline constexpr int maximumDepth = 32;
// Values a binary list may expand to as the parser builds it, and bytes of text and data it may
// copy. A device's Info.plist, the largest of a backup, holds a few thousand values.
inline constexpr std::size_t maximumNodes = 1'000'000;
inline constexpr std::size_t maximumPayloadBytes = std::size_t{64} << 20;

// Whether the bytes are in the binary form (they start with "bplist00"); anything else is read
// as XML.
bool isBinary(ByteView bytes) noexcept;

// Throws PropertyListError when the bytes are nested deeper than `depthLimit` levels (at most
// 254), expand beyond the limits above, or cannot be followed.
void check(ByteView bytes, int depthLimit = maximumDepth);

} // namespace tern::PropertyListShape
