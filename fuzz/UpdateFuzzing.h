#pragma once

// What the fuzz targets of the update readers share: a requirement that stops the run at its
// line, the input as bytes, and the check that a refusal reads as a finished sentence.
#include "VuvoVuvad/update/UpdateError.h"

#include <QByteArrayView>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vuvo::fuzzing {

inline void require(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "requirement on line %d does not hold\n", line);
        std::abort();
    }
}

inline QByteArrayView bytesOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), qsizetype(size)};
}

// A refusal's description is the sentence the update window shows.
inline void requireSentence(const UpdateError& error, int line = __builtin_LINE()) {
    require(!error.description().empty() && error.description().back() == '.', line);
}

} // namespace vuvo::fuzzing
