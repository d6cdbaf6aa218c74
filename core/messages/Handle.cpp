#include "core/messages/Handle.h"

#include "core/support/Error.h"
#include "core/support/UTF8.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace tern {

namespace {

constexpr UChar32 replacementCharacter = 0xFFFD;

// White_Space already holds the line and paragraph separators, U+0085 and the ASCII controls
// \t \n \v \f \r; the category test keeps that true should the two sets ever drift apart.
bool isSpaceOrNewline(UChar32 scalar) {
    if (u_isUWhiteSpace(scalar)) {
        return true;
    }
    const auto category = u_charType(scalar);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
           category == U_PARAGRAPH_SEPARATOR;
}

// The text between the first and the last scalar that is not white space. An ill-formed byte
// sequence counts as U+FFFD, which is not white space, so it stays in the text as it was.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const UTF8::Scalar scalar = UTF8::scalarAt(text, offset);
        if (!isSpaceOrNewline(static_cast<UChar32>(scalar.value))) {
            if (begin == std::string_view::npos) {
                begin = offset;
            }
            end = offset + scalar.length;
        }
        offset += scalar.length;
    }
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, end - begin);
}

std::int32_t icuLength(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
        throw Error("The handle is too long to be lower-cased.");
    }
    return static_cast<std::int32_t>(size);
}

void checkConversion(UErrorCode status) {
    if (U_FAILURE(status)) {
        throw Error(std::string("The handle could not be lower-cased (") + u_errorName(status) +
                    ").");
    }
}

// Full Unicode lower-casing with the root locale's rules, so that the result never depends on the
// user's language setting. Ill-formed UTF-8 comes out with U+FFFD in its place.
std::string lowercased(std::string_view text) {
    const bool isASCII = std::all_of(text.begin(), text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (isASCII) {
        // For ASCII the full mapping is just A-Z to a-z; most handles take this path.
        std::string result(text);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return result;
    }

    const std::int32_t length = icuLength(text.size());
    UErrorCode status = U_ZERO_ERROR;

    // UTF-16 never needs more code units than the UTF-8 text has bytes.
    std::u16string utf16(text.size(), u'\0');
    std::int32_t utf16Length = 0;
    u_strFromUTF8WithSub(utf16.data(), length, &utf16Length, text.data(), length,
                         replacementCharacter, nullptr, &status);
    checkConversion(status);

    // Lower-casing can lengthen the text ("İ" becomes "i" and a combining dot): measure and retry.
    std::u16string lower(static_cast<std::size_t>(utf16Length), u'\0');
    std::int32_t lowerLength = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        lowerLength = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                   utf16.data(), utf16Length, "", &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) {
            break;
        }
        lower.resize(static_cast<std::size_t>(lowerLength));
    }
    checkConversion(status);

    // Three bytes of UTF-8 at most for each UTF-16 code unit.
    std::string result(static_cast<std::size_t>(lowerLength) * 3, '\0');
    std::int32_t resultLength = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(result.data(), static_cast<std::int32_t>(result.size()), &resultLength,
                lower.data(), lowerLength, &status);
    checkConversion(status);
    result.resize(static_cast<std::size_t>(resultLength));
    return result;
}

} // namespace

Handle::Handle(Kind kind, std::string raw)
    : m_kind(kind)
    , m_raw(std::move(raw)) {}

Handle Handle::classify(std::string_view raw) {
    const std::string_view text = trimmed(raw);
    if (text.find('@') != std::string_view::npos) {
        return email(lowercased(text));
    }
    return phone(std::string(text));
}

Handle Handle::phone(std::string text) {
    return Handle(Kind::phone, std::move(text));
}

Handle Handle::email(std::string text) {
    return Handle(Kind::email, std::move(text));
}

std::string Handle::normalizedEmail(std::string_view text) {
    return lowercased(trimmed(text));
}

} // namespace tern
