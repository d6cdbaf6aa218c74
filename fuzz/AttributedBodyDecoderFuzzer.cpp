// Feeds arbitrary bytes to the attributedBody decoder: both the keyed-archive reader and the
// typed-stream scan see every input, since a blob that is not a keyed archive falls through. Run
// it with a -max_len of megabytes: the archives that took the property list parser down were
// hundreds of kilobytes nested deep, and the walk that bounds them must see such inputs too.
#include "core/messages/AttributedBodyDecoder.h"
#include "core/messages/BinaryPlistScan.h"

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
    const tern::ByteView blob(data, size);
    const auto text = tern::AttributedBodyDecoder::decode(blob);
    if (text && (text->empty() || !isWellFormedUtf8(*text))) {
        std::abort();
    }
    // The walk before the parser stops just past a limit, and what it turns down gives no text.
    const tern::BinaryPlistScan::Limits limits;
    const tern::BinaryPlistScan::Shape shape = tern::BinaryPlistScan::measure(blob, limits);
    if (shape.depth > limits.depth + 1 || shape.nodes > limits.nodes + 1 ||
        (shape.verdict == tern::BinaryPlistScan::Verdict::outOfBounds && text)) {
        std::abort();
    }
    return 0;
}
