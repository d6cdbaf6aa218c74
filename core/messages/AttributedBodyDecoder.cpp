#include "core/messages/AttributedBodyDecoder.h"

#include "core/messages/KeyedArchiveReader.h"
#include "core/support/UTF8.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace tern::AttributedBodyDecoder {

namespace {

// The string run of a typed stream starts with '+', then its length, then its bytes.
constexpr std::uint8_t kRunStart = 0x2B;

constexpr std::string_view kStringClass = "NSString";
constexpr std::string_view kMutableStringClass = "NSMutableString";

ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Strict UTF-8: the text goes into JSON later, where an invalid sequence would fail the whole
// batch, so a run that is not clean UTF-8 counts as no text at all.
bool isValidUtf8(ByteView bytes) {
    return UTF8::isValid(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string toString(ByteView bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace

std::optional<std::string> decode(ByteView blob) {
    try {
        // A keyed archive is read properly. The reader turns down anything else, so a typed
        // stream always reaches the scan below. Its text is held to the same UTF-8 rule as a
        // scanned run: an archive can carry raw bytes ("NS.bytes", 8-bit strings).
        try {
            KeyedArchiveReader::Reading reading = KeyedArchiveReader::read(blob);
            if (reading.shape.verdict == BinaryPlistScan::Verdict::outOfBounds) {
                // A property list too large or too deep to parse is no typed stream either:
                // whatever the scan found in it would be a guess.
                return std::nullopt;
            }
            std::optional<std::string>& text = reading.text;
            if (text && !text->empty() && isValidUtf8(asBytes(*text))) {
                return std::move(text);
            }
        } catch (...) {
            // A reader failure is only "not a keyed archive"; the scan still gets its chance.
        }
        return decodeTypedStream(blob);
    } catch (...) {
        // Nothing in the scan throws short of running out of memory; even then a message
        // without text is the answer, not a failed batch.
        return std::nullopt;
    }
}

std::optional<std::string> decodeTypedStream(ByteView blob) {
    const std::size_t n = blob.size();
    if (n <= 2) {
        return std::nullopt;
    }

    auto classEnd = firstIndex(asBytes(kStringClass), blob);
    if (!classEnd) {
        classEnd = firstIndex(asBytes(kMutableStringClass), blob);
    }
    if (!classEnd) {
        return std::nullopt;
    }

    std::size_t i = *classEnd;
    while (i < n) {
        const std::uint8_t byte = blob[i];
        ++i;
        if (byte != kRunStart) {
            continue;
        }
        const auto field = readVariableLength(blob, i);
        if (!field || field->first < 1) {
            // A zero or negative length means the layout is not what we expect; later '+' bytes
            // are not trusted either.
            return std::nullopt;
        }
        const auto [length, start] = *field;
        // start never passes n, so the subtraction is safe and no sum can overflow.
        if (static_cast<std::uint64_t>(length) > n - start) {
            return std::nullopt;
        }
        const std::size_t end = start + static_cast<std::size_t>(length);
        const ByteView run = blob.subspan(start, end - start);
        if (isValidUtf8(run)) {
            return toString(run);
        }
        i = end;
    }
    return std::nullopt;
}

std::optional<std::size_t> firstIndex(ByteView pattern, ByteView bytes) {
    if (pattern.empty() || pattern.size() > bytes.size()) {
        return std::nullopt;
    }
    const std::size_t last = bytes.size() - pattern.size();
    for (std::size_t start = 0; start <= last; ++start) {
        if (std::memcmp(bytes.data() + start, pattern.data(), pattern.size()) == 0) {
            return start + pattern.size();
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::size_t>> readVariableLength(ByteView bytes,
                                                                       std::size_t index) {
    const std::size_t n = bytes.size();
    if (index >= n) {
        return std::nullopt;
    }
    const std::uint8_t lead = bytes[index];
    if (lead < 0x80) {
        return std::pair{static_cast<std::int64_t>(lead), index + 1};
    }
    if (lead < 0x81 || lead > 0x83) {
        return std::nullopt;
    }
    const std::size_t width = std::size_t{1} << (lead & 0x03);
    if (width > n - index - 1) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t k = width; k > 0; --k) {
        value = (value << 8) | bytes[index + k];
    }
    // Only the 8-byte form can exceed the signed range; it is meant as a signed value, so all
    // ones is -1 rather than a huge length.
    return std::pair{static_cast<std::int64_t>(value), index + 1 + width};
}

} // namespace tern::AttributedBodyDecoder
