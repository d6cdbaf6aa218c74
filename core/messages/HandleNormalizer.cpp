#include "core/messages/HandleNormalizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tern::HandleNormalizer {

namespace {

struct Digits {
    std::string text;
    std::size_t count = 0; // scalars, not bytes: a full-width digit takes three bytes
};

Digits decimalDigits(std::string_view text) {
    Digits digits;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t offset = 0;
    while (offset < text.size()) {
        // Four bytes cover any sequence; the window keeps ICU's 32-bit indexes small.
        const auto window =
            static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, 4));
        std::int32_t length = 0;
        UChar32 scalar = 0;
        U8_NEXT(bytes + offset, length, window, scalar);
        // An ill-formed sequence decodes as a negative value and is dropped with the punctuation.
        if (scalar >= 0 && u_charType(scalar) == U_DECIMAL_DIGIT_NUMBER) {
            digits.text.append(text.substr(offset, static_cast<std::size_t>(length)));
            ++digits.count;
        }
        offset += static_cast<std::size_t>(length);
    }
    // A North American number written with its country code: "1" and ten digits.
    if (digits.count == 11 && digits.text.front() == '1') {
        digits.text.erase(0, 1);
        --digits.count;
    }
    return digits;
}

} // namespace

std::string phoneDigits(std::string_view text) {
    return decimalDigits(text).text;
}

std::optional<std::string> matchHint(const Handle& handle) {
    switch (handle.kind()) {
    case Handle::Kind::phone: {
        Digits digits = decimalDigits(handle.raw());
        if (digits.count < phoneMinDigits) {
            return std::nullopt;
        }
        return std::move(digits.text);
    }
    case Handle::Kind::email: {
        std::string key = Handle::normalizedEmail(handle.raw());
        if (key.empty()) {
            return std::nullopt;
        }
        return key;
    }
    }
    return std::nullopt;
}

} // namespace tern::HandleNormalizer
