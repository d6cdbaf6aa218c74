#include "core/messages/HandleNormalizer.h"

#include "core/support/UTF8.h"

#include <unicode/uchar.h>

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
    std::size_t offset = 0;
    while (offset < text.size()) {
        // An ill-formed sequence reads as U+FFFD and is dropped with the punctuation.
        const UTF8::Scalar scalar = UTF8::scalarAt(text, offset);
        if (u_charType(static_cast<UChar32>(scalar.value)) == U_DECIMAL_DIGIT_NUMBER) {
            digits.text.append(text.substr(offset, scalar.length));
            ++digits.count;
        }
        offset += scalar.length;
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
