#include "core/account/SignInFailure.h"

#include "core/support/UTF8.h"

#include <unicode/uchar.h>

namespace tern {

namespace {

// The text between the first and the last character that is not white space (Unicode White_Space:
// spaces of every width, tabs, line and paragraph breaks).
std::string_view trimmed(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t index = 0; index < text.size();) {
        const UTF8::Scalar scalar = UTF8::scalarAt(text, index);
        if (!u_isUWhiteSpace(static_cast<UChar32>(scalar.value))) {
            if (begin == text.size()) {
                begin = index;
            }
            end = index + scalar.length;
        }
        index += scalar.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

} // namespace

SignInFailure SignInFailure::callbackError(std::string_view text) {
    if (trimmed(text) == noAccountCode) {
        return noAccount();
    }
    return other(std::string(text));
}

std::string SignInFailure::message() const {
    switch (m_kind) {
    case Kind::noAccount:
        return "That sign-in has no Vuvo Vuvad account.";
    case Kind::other:
        break;
    }
    return m_text;
}

} // namespace tern
