#include "tests/support/TypedStreamBlob.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace tern::testing {

namespace {

class Writer {
public:
    void raw(std::initializer_list<std::uint8_t> bytes) { m_bytes.insert(m_bytes.end(), bytes); }

    void text(std::string_view text) {
        for (const char c : text) {
            m_bytes.push_back(static_cast<std::uint8_t>(c));
        }
    }

    // A typed-stream integer: one byte below 128, else 0x81 + 16 bits or 0x82 + 32 bits, least
    // significant byte first.
    void length(std::size_t value) {
        if (value < 0x80) {
            m_bytes.push_back(static_cast<std::uint8_t>(value));
        } else if (value <= 0xFFFF) {
            m_bytes.push_back(0x81);
            littleEndian(value, 2);
        } else {
            m_bytes.push_back(0x82);
            littleEndian(value, 4);
        }
    }

    // A class name as the stream writes it the first time: its length, then its characters.
    void className(std::string_view name) {
        length(name.size());
        text(name);
    }

    Bytes take() { return std::move(m_bytes); }

private:
    void littleEndian(std::size_t value, int width) {
        for (int i = 0; i < width; ++i) {
            m_bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }

    Bytes m_bytes;
};

// The attribute run covers the whole text, counted in UTF-16 units as the platform counts it.
std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<std::uint8_t>(c);
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

} // namespace

Bytes typedStreamBlob(std::string_view text) {
    Writer out;
    // Header: version 4, the signature and the system version (1000).
    out.raw({0x04, 0x0B});
    out.text("streamtyped");
    out.raw({0x81, 0xE8, 0x03});

    // An object ('@') of class NSMutableAttributedString, with its superclasses.
    out.raw({0x84, 0x01, 0x40, 0x84, 0x84, 0x84});
    out.className("NSMutableAttributedString");
    out.raw({0x00, 0x84, 0x84});
    out.className("NSAttributedString");
    out.raw({0x00, 0x84, 0x84});
    out.className("NSObject");
    out.raw({0x00, 0x85, 0x92, 0x84, 0x84, 0x84});

    // Its string: an NSMutableString (superclass NSString) holding one '+' run of UTF-8 bytes.
    out.className("NSMutableString");
    out.raw({0x01, 0x84, 0x84});
    out.className("NSString");
    out.raw({0x01, 0x95, 0x84, 0x01, 0x2B});
    out.length(text.size());
    out.text(text);
    out.raw({0x86});

    // One attribute run over the whole text: a dictionary holding the message part number.
    out.raw({0x84, 0x02, 0x69, 0x49, 0x01});
    out.length(utf16Length(text));
    out.raw({0x92, 0x84, 0x84, 0x84});
    out.className("NSDictionary");
    out.raw({0x00, 0x94, 0x84, 0x01, 0x69, 0x01, 0x92, 0x84, 0x96, 0x96});
    out.className("__kIMMessagePartAttributeName");
    out.raw({0x86, 0x92, 0x84, 0x84, 0x84});
    out.className("NSNumber");
    out.raw({0x00, 0x84, 0x84});
    out.className("NSValue");
    out.raw({0x00, 0x94, 0x84, 0x01, 0x71, 0x00, 0x86, 0x86, 0x86});
    return out.take();
}

} // namespace tern::testing
