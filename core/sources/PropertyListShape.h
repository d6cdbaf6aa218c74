#pragma once

#include "core/support/Bytes.h"

#include <string_view>

// Checks the bytes of a property list before libplist parses them. libplist builds and frees its
// trees recursively, so a list nested a few ten thousand levels deep runs it out of stack, and it
// parses every reference of a binary list anew, so containers that share their children expand
// exponentially. Both are refused here, as is anything this check cannot follow exactly as the
// parser would (XML constructs a plist does not use, a damaged binary trailer or offset table).
namespace tern::PropertyListShape {

// Levels of nesting a list may have, counting the values inside the innermost container: a
// dictionary of strings is 2 levels deep. The lists of a backup need about 6.
inline constexpr int maximumDepth = 32;

// Whether the bytes are in the binary form (they start with "bplist00"); anything else is read
// as XML.
bool isBinary(ByteView bytes) noexcept;

// Throws PropertyListError when the bytes are nested deeper than `depthLimit` levels, expand to
// more nodes than they have bytes, or cannot be followed.
void check(ByteView bytes, int depthLimit = maximumDepth);

} // namespace tern::PropertyListShape
