#include "core/support/UTF8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tern::UTF8 {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

std::uint8_t byteAt(std::string_view bytes, std::size_t index) noexcept {
    return static_cast<std::uint8_t>(bytes[index]);
}

bool isContinuation(std::uint8_t byte) noexcept {
    return (byte & 0xC0U) == 0x80U;
}

// How many bytes of the sequence at index are a well-formed prefix (the "maximal subpart"), and
// how long the whole sequence would be. The second byte's range depends on the lead byte, which is
// what rules out overlong forms, surrogates and code points above U+10FFFF.
struct Prefix {
    std::size_t valid;
    std::size_t needed;
};

Prefix wellFormedPrefix(std::string_view bytes, std::size_t index) noexcept {
    const std::uint8_t lead = byteAt(bytes, index);
    if (lead < 0x80U) {
        return {1, 1};
    }
    std::size_t needed = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2U && lead <= 0xDFU) {
        needed = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        needed = 3;
        low = lead == 0xE0U ? 0xA0 : 0x80;
        high = lead == 0xEDU ? 0x9F : 0xBF;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        needed = 4;
        low = lead == 0xF0U ? 0x90 : 0x80;
        high = lead == 0xF4U ? 0x8F : 0xBF;
    } else {
        return {0, 1};
    }
    std::size_t valid = 1;
    for (; valid < needed && index + valid < bytes.size(); ++valid) {
        const std::uint8_t byte = byteAt(bytes, index + valid);
        const bool inRange = valid == 1 ? (byte >= low && byte <= high) : isContinuation(byte);
        if (!inRange) {
            break;
        }
    }
    return {valid, needed};
}

// The eight bytes from index on are all ASCII.
bool asciiWordAt(std::string_view bytes, std::size_t index) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + index, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

// The first index from `index` on that holds a byte of 0x80 or above, or the text's size:
// sixteen bytes at a time where the processor has SSE2 (every x86-64 does), else eight.
std::size_t skipASCII(std::string_view bytes, std::size_t index) noexcept {
#if defined(__SSE2__)
    for (; index + 16 <= bytes.size(); index += 16) {
        const __m128i chunk =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + index));
        if (const auto high = static_cast<unsigned>(_mm_movemask_epi8(chunk)); high != 0) {
            return index + static_cast<std::size_t>(__builtin_ctz(high));
        }
    }
#endif
    while (index + 8 <= bytes.size() && asciiWordAt(bytes, index)) {
        index += 8;
    }
    while (index < bytes.size() && byteAt(bytes, index) < 0x80U) {
        ++index;
    }
    return index;
}

} // namespace

std::size_t sequenceLength(std::string_view bytes, std::size_t index) noexcept {
    if (index >= bytes.size()) {
        return 0;
    }
    const Prefix prefix = wellFormedPrefix(bytes, index);
    return prefix.valid == prefix.needed ? prefix.needed : 0;
}

Scalar scalarAt(std::string_view bytes, std::size_t index) noexcept {
    const Prefix prefix = wellFormedPrefix(bytes, index);
    if (prefix.valid != prefix.needed) {
        return {0xFFFD, prefix.valid == 0 ? 1 : prefix.valid};
    }
    static constexpr std::uint8_t leadMasks[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = byteAt(bytes, index) & leadMasks[prefix.needed];
    for (std::size_t k = 1; k < prefix.needed; ++k) {
        value = (value << 6U) | (byteAt(bytes, index + k) & 0x3FU);
    }
    return {value, prefix.needed};
}

bool isValid(std::string_view bytes) noexcept {
    std::size_t index = 0;
    while (index < bytes.size()) {
        // ASCII runs dominate message text; skip them without the table walk.
        index = skipASCII(bytes, index);
        if (index >= bytes.size()) {
            break;
        }
        const std::size_t length = sequenceLength(bytes, index);
        if (length == 0) {
            return false;
        }
        index += length;
    }
    return true;
}

std::string repaired(std::string_view bytes) {
    if (isValid(bytes)) {
        return std::string(bytes);
    }
    std::string result;
    result.reserve(bytes.size() + 8);
    std::size_t index = 0;
    while (index < bytes.size()) {
        const Prefix prefix = wellFormedPrefix(bytes, index);
        if (prefix.valid == prefix.needed) {
            result.append(bytes.substr(index, prefix.needed));
            index += prefix.needed;
        } else {
            result.append(replacementCharacter);
            index += prefix.valid == 0 ? 1 : prefix.valid;
        }
    }
    return result;
}

} // namespace tern::UTF8
