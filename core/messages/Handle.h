#pragma once

#include <string>
#include <string_view>

namespace tern {

// How Messages identifies a person: a phone number or an email address, as it arrived.
class Handle {
public:
    enum class Kind { phone, email };

    // Trims Unicode white space and line separators; text with an '@' anywhere is an email
    // (lower-cased, locale-independent full lower-casing), anything else a phone number.
    static Handle classify(std::string_view raw);

    static Handle phone(std::string text);
    static Handle email(std::string text);

    // The text without leading and trailing white space and line separators, then lower-cased:
    // the form of an email handle and of its match key.
    static std::string normalizedEmail(std::string_view text);

    Kind kind() const noexcept { return m_kind; }
    const std::string& raw() const noexcept { return m_raw; }

    bool operator==(const Handle&) const = default;

private:
    Handle(Kind kind, std::string raw);

    Kind m_kind;
    std::string m_raw;
};

} // namespace tern
