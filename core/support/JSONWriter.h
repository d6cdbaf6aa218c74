#pragma once

#include "core/support/Date.h"
#include "core/support/Error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tern {

// Writes compact JSON text straight onto the end of a caller's buffer, without building a tree
// of values first. The bytes are exactly those nlohmann::json's dump() writes for the same values
// (no indentation, non-ASCII left as it is): the same separators, '"', '\\' and the control
// characters escaped in the same way (\b \t \n \f \r, the rest as \u00xx in lower-case hex),
// U+007F and U+2028 left alone, and ill-formed UTF-8 either replaced by U+FFFD per maximal
// ill-formed subpart (dump's error_handler_t::replace) or refused (error_handler_t::strict).
//
// The caller writes a well-formed sequence (a key before every value inside an object); the
// writer only places the commas and colons.
class JSONWriter {
public:
    enum class InvalidUTF8 { replace, fail };

    // A text that is not valid UTF-8, written with InvalidUTF8::fail.
    class EncodingError : public Error {
    public:
        using Error::Error;
    };

    JSONWriter(std::string& buffer, InvalidUTF8 invalid) noexcept
        : m_out(buffer)
        , m_invalid(invalid) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);
    // A key that needs no escaping (a fixed field name of plain ASCII letters), written without
    // being looked at.
    void plainKey(std::string_view name) {
        separate();
        m_out.push_back('"');
        m_out.append(name);
        m_out.append("\":");
        m_afterValue = false;
    }
    // Throws EncodingError for ill-formed UTF-8 under InvalidUTF8::fail.
    void string(std::string_view text);
    void integer(std::int64_t value);
    void boolean(bool value);
    // A string with the date as ISO8601::format writes it ("2024-03-01T17:05:09Z").
    void date(Date value);
    // The next value starts a new top-level value without a separator (one JSON text per line).
    void reset() noexcept { m_afterValue = false; }

    std::string& buffer() noexcept { return m_out; }

private:
    void separate() {
        if (m_afterValue) {
            m_out.push_back(',');
        }
    }
    void appendEscaped(std::string_view text);

    std::string& m_out;
    InvalidUTF8 m_invalid;
    bool m_afterValue = false;
};

} // namespace tern
