#pragma once

#include "core/support/Bytes.h"

#include <cstddef>
#include <cstdint>

// Measures a binary property list ("bplist00") without building it, before it goes to the
// property list library. That library parses recursively, copies an object once for every
// reference to it and checks each node against all of its ancestors, so a few hundred kilobytes
// nested deeply enough overflow the stack, and a few hundred bytes that refer to the same array
// twice at every level expand without end. This walk uses an explicit stack, visits the nodes the
// parser would build in the same order and stops at the first limit reached, so its own work is
// bounded by the limits whatever the bytes.
namespace tern::BinaryPlistScan {

// What one archive may take. The defaults fit a message's attributed string with room to spare:
// the system writes it about five levels deep, with a few nodes per attribute run.
struct Limits {
    std::size_t bytes = 4 * 1024 * 1024;
    // Containers nested inside each other, the top object being level 1.
    std::size_t depth = 32;
    // Nodes of the tree as the parser builds it: an object reached through two references counts
    // twice. The object table may not list more objects than this either.
    std::size_t nodes = 100'000;
    // Bytes of text and data in that tree, counted as the parser copies them (UTF-16 text at the
    // three bytes a unit may take as UTF-8).
    std::size_t payloadBytes = 16 * 1024 * 1024;
};

enum class Verdict {
    // Well-formed, and parsing it stays within every limit.
    withinBounds,
    // Not a binary property list the parser should be given: bad trailer, an offset or a
    // reference out of range, an object running past the object area, an unknown marker.
    malformed,
    // Well-formed as far as the walk got, but larger, deeper or wider than the limits allow.
    outOfBounds,
};

// The verdict and how far the walk got; the figures never pass a limit by more than one.
struct Shape {
    Verdict verdict = Verdict::malformed;
    std::uint64_t objects = 0;    // entries of the object table (0 when the trailer is unusable)
    std::size_t nodes = 0;        // nodes visited
    std::size_t depth = 0;        // deepest level reached
    std::size_t payloadBytes = 0; // text and data bytes of the nodes visited
};

Shape measure(ByteView bytes, const Limits& limits = {});

} // namespace tern::BinaryPlistScan
