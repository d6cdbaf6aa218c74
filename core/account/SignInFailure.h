#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tern {

// Why the web site refused a sign-in, as its callback's "error" value says. The site answers
// "no_account" when the identity has no account, which the agent handles on its own (it sends the
// user to the site to create one); any other text is carried as it came and shown as it stands.
class SignInFailure {
public:
    enum class Kind { noAccount, other };

    static constexpr std::string_view noAccountCode = "no_account";

    static SignInFailure noAccount() { return SignInFailure(Kind::noAccount, {}); }
    static SignInFailure other(std::string text) {
        return SignInFailure(Kind::other, std::move(text));
    }

    // "no_account" once leading and trailing white space (line breaks included) is removed, exact
    // and case-sensitive, is `noAccount`; anything else is `other` with the text as received,
    // untrimmed.
    static SignInFailure callbackError(std::string_view text);

    Kind kind() const noexcept { return m_kind; }
    // The text an `other` failure carries; empty for `noAccount`.
    const std::string& text() const noexcept { return m_text; }

    // "That sign-in has no Vuvo Vuvad account." for `noAccount`; the carried text otherwise.
    std::string message() const;

    // Same kind and, for `other`, equal texts.
    bool operator==(const SignInFailure&) const = default;

private:
    SignInFailure(Kind kind, std::string text)
        : m_kind(kind)
        , m_text(std::move(text)) {}

    Kind m_kind;
    std::string m_text;
};

} // namespace tern
