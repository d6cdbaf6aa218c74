#include "core/support/JSONWriter.h"

#include "core/support/ISO8601.h"
#include "core/support/UTF8.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first index from `index` on whose byte needs more than a copy (byteClasses not 0), or
// the text's size. Message text is mostly plain ASCII, so the search goes sixteen bytes at a time
// where the processor has SSE2 (every x86-64 does), and eight at a time elsewhere.
std::size_t nextToLookAt(std::string_view text, std::size_t index) noexcept {
    const std::size_t size = text.size();
#if defined(__SSE2__)
    if (size >= 16) {
        // As signed bytes, 0x80 and above are negative: one comparison finds them with the
        // control characters.
        const __m128i space = _mm_set1_epi8(0x20);
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const auto special = [&](std::size_t at) {
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
            const __m128i found = _mm_or_si128(
                _mm_cmplt_epi8(bytes, space),
                _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
            return static_cast<unsigned>(_mm_movemask_epi8(found));
        };
        for (; index + 16 <= size; index += 16) {
            if (const unsigned mask = special(index); mask != 0) {
                return index + static_cast<std::size_t>(__builtin_ctz(mask));
            }
        }
        if (index >= size) {
            return size;
        }
        // The last sixteen bytes, overlapping what was already looked at; those bits are dropped.
        const std::size_t last = size - 16;
        const unsigned mask = special(last) & (~0U << (index - last));
        return mask != 0 ? last + static_cast<std::size_t>(__builtin_ctz(mask)) : size;
    }
#endif
    while (index + 8 <= size) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + index, sizeof word);
        if (mayNeedWork(word)) {
            break;
        }
        index += 8;
    }
    while (index < size && byteClasses[static_cast<unsigned char>(text[index])] == 0) {
        ++index;
    }
    return index;
}

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

char* copy(char* at, std::string_view bytes) noexcept {
    std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
}

char* writeEscape(char* at, unsigned char byte) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    char shortForm = 0;
    switch (byte) {
    case '\b':
        shortForm = 'b';
        break;
    case '\t':
        shortForm = 't';
        break;
    case '\n':
        shortForm = 'n';
        break;
    case '\f':
        shortForm = 'f';
        break;
    case '\r':
        shortForm = 'r';
        break;
    case '"':
    case '\\':
        shortForm = static_cast<char>(byte);
        break;
    default: {
        const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4U], hex[byte & 0x0FU]};
        return copy(at, std::string_view(escape, sizeof escape));
    }
    }
    *at++ = '\\';
    *at++ = shortForm;
    return at;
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
    Cursor cursor(*this, maxEscaped(name.size()) + 4);
    cursor.key(name);
}

void JSONWriter::string(std::string_view text) {
    Cursor cursor(*this, maxEscaped(text.size()) + 3);
    cursor.string(text);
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

char* JSONWriter::escape(char* at, std::string_view text) const {
    // Runs of bytes that need nothing are copied in one piece.
    std::size_t runStart = 0;
    std::size_t index = 0;
    for (;;) {
        index = nextToLookAt(text, index);
        if (index >= text.size()) {
            break;
        }
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byteClasses[byte] == 2) {
            const std::size_t length = UTF8::sequenceLength(text, index);
            if (length != 0) {
                index += length;
                continue;
            }
            if (m_invalid == InvalidUTF8::fail) {
                throw EncodingError("The text is not valid UTF-8.");
            }
            at = copy(at, text.substr(runStart, index - runStart));
            at = copy(at, replacementCharacter);
            index += UTF8::scalarAt(text, index).length;
            runStart = index;
            continue;
        }
        at = copy(at, text.substr(runStart, index - runStart));
        at = writeEscape(at, byte);
        ++index;
        runStart = index;
    }
    return copy(at, text.substr(runStart));
}

JSONWriter::Cursor::Cursor(JSONWriter& writer, std::size_t expectedBytes)
    : m_writer(writer)
    , m_out(writer.m_out) {
    const std::size_t used = m_out.size();
    m_out.resize(used + expectedBytes);
    m_at = m_out.data() + used;
    m_end = m_out.data() + m_out.size();
}

void JSONWriter::Cursor::grow(std::size_t bytes) {
    // Half as much again as asked for, so that a run of pieces beyond the guess grows the
    // buffer a few times rather than once per piece.
    const std::size_t used = static_cast<std::size_t>(m_at - m_out.data());
    m_out.resize(used + bytes + bytes / 2);
    m_at = m_out.data() + used;
    m_end = m_out.data() + m_out.size();
}

void JSONWriter::Cursor::finish() noexcept {
    if (m_open) {
        m_out.resize(static_cast<std::size_t>(m_at - m_out.data()));
        m_open = false;
    }
}

void JSONWriter::Cursor::key(std::string_view name) {
    room(maxEscaped(name.size()) + 4);
    separate();
    *m_at++ = '"';
    m_at = m_writer.escape(m_at, name);
    *m_at++ = '"';
    *m_at++ = ':';
    m_writer.m_afterValue = false;
}

void JSONWriter::Cursor::string(std::string_view text) {
    room(maxEscaped(text.size()) + 3);
    separate();
    *m_at++ = '"';
    m_at = m_writer.escape(m_at, text);
    *m_at++ = '"';
    m_writer.m_afterValue = true;
}

void JSONWriter::Cursor::integer(std::int64_t value) {
    constexpr std::size_t longest = 20; // "-9223372036854775808"
    room(longest + 1);
    separate();
    m_at = std::to_chars(m_at, m_at + longest, value).ptr;
    m_writer.m_afterValue = true;
}

void JSONWriter::Cursor::date(Date value) {
    room(ISO8601::longestLength + 3);
    separate();
    // Digits, '-', ':', 'T' and 'Z' only: nothing to escape.
    *m_at++ = '"';
    m_at = ISO8601::write(m_at, value);
    *m_at++ = '"';
    m_writer.m_afterValue = true;
}

} // namespace tern
