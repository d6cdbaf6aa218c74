// Feeds arbitrary bytes to the attributedBody decoder: both the keyed-archive reader and the
// typed-stream scan see every input, since a blob that is not a keyed archive falls through.
#include "core/messages/AttributedBodyDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The decoder promises strict UTF-8; a violation is a finding like any crash.
bool isWellFormedUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > text.size()) {
            return false;
        }
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if ((lead >= 0x80 && lead < 0xC0) || lead >= 0xF8 || code < minimum[length] ||
            code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tern::AttributedBodyDecoder::decode(tern::ByteView(data, size));
    if (text && (text->empty() || !isWellFormedUtf8(*text))) {
        std::abort();
    }
    return 0;
}
