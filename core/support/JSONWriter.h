#pragma once

#include "core/support/Date.h"
#include "core/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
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

    class Cursor;

private:
    void separate() {
        if (m_afterValue) {
            m_out.push_back(',');
        }
    }
    // Writes the escaped text at `at`, which has room for maxEscaped(text.size()) bytes; returns
    // the end. Throws EncodingError as string() does.
    char* escape(char* at, std::string_view text) const;
    // The most an escaped text can take: every byte a six-byte \u00xx escape (U+FFFD for an
    // ill-formed byte takes three).
    static constexpr std::size_t maxEscaped(std::size_t bytes) noexcept { return 6 * bytes; }

    std::string& m_out;
    InvalidUTF8 m_invalid;
    bool m_afterValue = false;
};

// Writes a run of values through a pointer into room made at the end of the writer's buffer:
// the buffer is resized once for the run and cut to what was written when the cursor is done,
// instead of growing by one append per piece. A record is some forty small pieces, and the
// appends (each a call that checks capacity and writes the terminating NUL) cost more than the
// bytes did. Every piece checks that its own worst case fits, so the first guess only decides
// how often the buffer grows. Its methods are JSONWriter's; the writer itself must not be used
// while a cursor on it is open.
class JSONWriter::Cursor {
public:
    // `expectedBytes`: room for the run as far as the caller can tell (maxEscaped of its texts
    // and a little for the rest avoids any growth).
    Cursor(JSONWriter& writer, std::size_t expectedBytes);
    // Cuts the buffer to what was written, also when a piece threw.
    ~Cursor() { finish(); }

    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    void beginObject() {
        room(2);
        separate();
        *m_at++ = '{';
        m_writer.m_afterValue = false;
    }
    void endObject() {
        room(1);
        *m_at++ = '}';
        m_writer.m_afterValue = true;
    }
    void beginArray() {
        room(2);
        separate();
        *m_at++ = '[';
        m_writer.m_afterValue = false;
    }
    void endArray() {
        room(1);
        *m_at++ = ']';
        m_writer.m_afterValue = true;
    }
    // A fixed key of plain ASCII letters (as JSONWriter::plainKey); the literal's length is known
    // here, so the copy is a few moves.
    template <std::size_t size>
    void plainKey(const char (&name)[size]) {
        constexpr std::size_t length = size - 1;
        room(length + 4);
        separate();
        *m_at++ = '"';
        std::memcpy(m_at, name, length);
        m_at += length;
        *m_at++ = '"';
        *m_at++ = ':';
        m_writer.m_afterValue = false;
    }
    void key(std::string_view name);
    // Throws EncodingError for ill-formed UTF-8 under InvalidUTF8::fail.
    void string(std::string_view text);
    void integer(std::int64_t value);
    void boolean(bool value) {
        room(6);
        separate();
        if (value) {
            std::memcpy(m_at, "true", 4);
            m_at += 4;
        } else {
            std::memcpy(m_at, "false", 5);
            m_at += 5;
        }
        m_writer.m_afterValue = true;
    }
    void date(Date value);
    // Cuts the buffer to what was written; the cursor takes no more pieces after it.
    void finish() noexcept;

private:
    void separate() {
        if (m_writer.m_afterValue) {
            *m_at++ = ',';
        }
    }
    void room(std::size_t bytes) {
        if (static_cast<std::size_t>(m_end - m_at) < bytes) {
            grow(bytes);
        }
    }
    void grow(std::size_t bytes);

    JSONWriter& m_writer;
    std::string& m_out;
    char* m_at;
    char* m_end;
    bool m_open = true;
};

} // namespace tern
