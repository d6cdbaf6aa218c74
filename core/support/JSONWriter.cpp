#include "core/support/JSONWriter.h"

#include "core/support/ISO8601.h"
#include "core/support/UTF8.h"

#include <array>
#include <charconv>
#include <cstring>

namespace tern {
namespace {

// What a byte needs inside a JSON string: 0 nothing, 1 an escape, 2 a look at the UTF-8
// sequence it starts.
constexpr std::array<std::uint8_t, 256> byteClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    for (std::size_t byte = 0; byte < 0x20; ++byte) {
        classes[byte] = 1;
    }
    classes['"'] = 1;
    classes['\\'] = 1;
    for (std::size_t byte = 0x80; byte < 0x100; ++byte) {
        classes[byte] = 2;
    }
    return classes;
}();

// Whether any of the eight bytes of `word` might need more than a copy: below 0x20, '"', '\\' or
// 0x80 and above. Never false when one does; it may be true when none does (a borrow from a
// lower byte), which only sends that word through the byte-by-byte path.
constexpr bool mayNeedWork(std::uint64_t word) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highBits = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t value) { return (value - ones) & ~value & highBits; };
    const std::uint64_t below0x20 = (word - ones * 0x20) & ~word & highBits;
    return ((below0x20 | hasZero(word ^ (ones * '"')) | hasZero(word ^ (ones * '\\')) | word) &
            highBits) != 0;
}

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

void appendEscape(std::string& out, unsigned char byte) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (byte) {
    case '\b':
        out.append("\\b");
        return;
    case '\t':
        out.append("\\t");
        return;
    case '\n':
        out.append("\\n");
        return;
    case '\f':
        out.append("\\f");
        return;
    case '\r':
        out.append("\\r");
        return;
    case '"':
        out.append("\\\"");
        return;
    case '\\':
        out.append("\\\\");
        return;
    default: {
        const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4U], hex[byte & 0x0FU]};
        out.append(escape, sizeof escape);
    }
    }
}

} // namespace

void JSONWriter::beginObject() {
    separate();
    m_out.push_back('{');
    m_afterValue = false;
}

void JSONWriter::endObject() {
    m_out.push_back('}');
    m_afterValue = true;
}

void JSONWriter::beginArray() {
    separate();
    m_out.push_back('[');
    m_afterValue = false;
}

void JSONWriter::endArray() {
    m_out.push_back(']');
    m_afterValue = true;
}

void JSONWriter::key(std::string_view name) {
    separate();
    m_out.push_back('"');
    appendEscaped(name);
    m_out.append("\":");
    m_afterValue = false;
}

void JSONWriter::string(std::string_view text) {
    separate();
    m_out.push_back('"');
    appendEscaped(text);
    m_out.push_back('"');
    m_afterValue = true;
}

void JSONWriter::integer(std::int64_t value) {
    separate();
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    m_out.append(digits, static_cast<std::size_t>(written.ptr - digits));
    m_afterValue = true;
}

void JSONWriter::boolean(bool value) {
    separate();
    m_out.append(value ? std::string_view("true") : std::string_view("false"));
    m_afterValue = true;
}

void JSONWriter::date(Date value) {
    separate();
    // Digits, '-', ':', 'T' and 'Z' only: nothing to escape.
    m_out.push_back('"');
    ISO8601::append(m_out, value);
    m_out.push_back('"');
    m_afterValue = true;
}

void JSONWriter::appendEscaped(std::string_view text) {
    // Runs of bytes that need nothing are copied in one piece.
    std::size_t runStart = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        // Message text is mostly plain ASCII: skip it eight bytes at a time.
        while (index + 8 <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + index, sizeof word);
            if (mayNeedWork(word)) {
                break;
            }
            index += 8;
        }
        if (index >= text.size()) {
            break;
        }
        const auto byte = static_cast<unsigned char>(text[index]);
        const std::uint8_t byteClass = byteClasses[byte];
        if (byteClass == 0) {
            ++index;
            continue;
        }
        if (byteClass == 2) {
            const std::size_t length = UTF8::sequenceLength(text, index);
            if (length != 0) {
                index += length;
                continue;
            }
            if (m_invalid == InvalidUTF8::fail) {
                throw EncodingError("The text is not valid UTF-8.");
            }
            m_out.append(text.substr(runStart, index - runStart));
            m_out.append(replacementCharacter);
            index += UTF8::scalarAt(text, index).length;
            runStart = index;
            continue;
        }
        m_out.append(text.substr(runStart, index - runStart));
        appendEscape(m_out, byte);
        ++index;
        runStart = index;
    }
    m_out.append(text.substr(runStart));
}

} // namespace tern
