#include "core/messages/BinaryPlistScan.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace tern::BinaryPlistScan {

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;
// The widest offset, reference or count field read; the format allows no wider one either.
constexpr std::size_t kWidestField = 8;
// What one UTF-16 unit may become in UTF-8.
constexpr std::size_t kUtf8BytesPerUtf16Unit = 3;

// The marker's high four bits.
enum Type : std::uint8_t {
    singleton = 0x0,
    integer = 0x1,
    real = 0x2,
    date = 0x3,
    data = 0x4,
    asciiString = 0x5,
    utf16String = 0x6,
    uid = 0x8,
    array = 0xA,
    set = 0xC,
    dictionary = 0xD,
};

// The low four bits that say "the count follows as an integer object".
constexpr std::uint8_t kCountFollows = 0x0F;

// Big-endian, width 1 to 8; the caller has checked the range.
std::uint64_t readUnsigned(ByteView bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | bytes[at + i];
    }
    return value;
}

// A container the walk is inside: where its next reference is and how many are left.
struct Frame {
    std::size_t nextReference;
    std::uint64_t referencesLeft;
};

// One walk over one property list; the stack holds the containers from the top object down to
// the node being visited, so it never holds more frames than the depth limit.
class Walk {
public:
    Walk(ByteView bytes, const Limits& limits)
        : m_bytes(bytes)
        , m_limits(limits) {}

    Shape run() {
        if (const std::optional<Verdict> early = readTrailer()) {
            return finish(*early);
        }
        m_stack.reserve(std::min<std::size_t>(m_limits.depth, 64));
        if (const std::optional<Verdict> stop = enter(m_topObject)) {
            return finish(*stop);
        }
        while (!m_stack.empty()) {
            Frame& frame = m_stack.back();
            if (frame.referencesLeft == 0) {
                m_stack.pop_back();
                continue;
            }
            const std::uint64_t reference =
                readUnsigned(m_bytes, frame.nextReference, m_referenceSize);
            frame.nextReference += m_referenceSize;
            --frame.referencesLeft;
            if (reference >= m_shape.objects) {
                return finish(Verdict::malformed);
            }
            if (const std::optional<Verdict> stop = enter(reference)) {
                return finish(*stop);
            }
        }
        return finish(Verdict::withinBounds);
    }

private:
    Shape finish(Verdict verdict) {
        m_shape.verdict = verdict;
        return m_shape;
    }

    // Header, trailer and the object table's place; nothing when the walk may start.
    std::optional<Verdict> readTrailer() {
        const std::size_t size = m_bytes.size();
        if (size < kMagic.size() + kTrailerSize ||
            std::memcmp(m_bytes.data(), kMagic.data(), kMagic.size()) != 0) {
            return Verdict::malformed;
        }
        if (size > m_limits.bytes) {
            return Verdict::outOfBounds;
        }
        const std::size_t trailer = size - kTrailerSize;
        m_offsetSize = m_bytes[trailer + 6];
        m_referenceSize = m_bytes[trailer + 7];
        const std::uint64_t objects = readUnsigned(m_bytes, trailer + 8, 8);
        const std::uint64_t top = readUnsigned(m_bytes, trailer + 16, 8);
        const std::uint64_t table = readUnsigned(m_bytes, trailer + 24, 8);
        if (m_offsetSize == 0 || m_offsetSize > kWidestField || m_referenceSize == 0 ||
            m_referenceSize > kWidestField) {
            return Verdict::malformed;
        }
        // The table lies between the header and the trailer and holds every object's offset.
        if (table < kMagic.size() || table >= trailer || objects == 0 ||
            objects > (trailer - table) / m_offsetSize || top >= objects) {
            return Verdict::malformed;
        }
        m_shape.objects = objects;
        if (objects > m_limits.nodes) {
            return Verdict::outOfBounds;
        }
        m_table = static_cast<std::size_t>(table);
        m_topObject = top;
        return std::nullopt;
    }

    // Visits one object as a node one level below the containers on the stack; a container with
    // references goes on the stack. Nothing when the walk may go on.
    std::optional<Verdict> enter(std::uint64_t index) {
        const std::size_t depth = m_stack.size() + 1;
        ++m_shape.nodes;
        m_shape.depth = std::max(m_shape.depth, depth);
        if (m_shape.nodes > m_limits.nodes || depth > m_limits.depth) {
            return Verdict::outOfBounds;
        }
        const std::uint64_t offset = readUnsigned(
            m_bytes, m_table + static_cast<std::size_t>(index) * m_offsetSize, m_offsetSize);
        // Objects lie between the header and the object table, as the parser requires.
        if (offset < kMagic.size() || offset >= m_table) {
            return Verdict::malformed;
        }
        std::size_t at = static_cast<std::size_t>(offset);
        const std::uint8_t marker = m_bytes[at++];
        const std::uint8_t info = marker & 0x0F;
        switch (marker >> 4) {
        case singleton:
            return info == 0x0 || info == 0x8 || info == 0x9 || info == 0xF
                       ? std::nullopt
                       : std::optional(Verdict::malformed);
        case integer:
            return fixedWidth(info <= 4, std::size_t{1} << (info & 0x7), at);
        case real:
            return fixedWidth(info <= 3, std::size_t{1} << (info & 0x3), at);
        case date:
            return fixedWidth(info == 3, 8, at);
        case uid:
            return fixedWidth(info < kWidestField, std::size_t{info} + 1, at);
        case data:
        case asciiString:
            return payload(info, at, 1, 1);
        case utf16String:
            return payload(info, at, 2, kUtf8BytesPerUtf16Unit);
        case array:
        case set:
            return container(info, at, 1);
        case dictionary:
            return container(info, at, 2); // the keys' references, then the values'
        default:
            return Verdict::malformed;
        }
    }

    std::optional<Verdict> fixedWidth(bool known, std::size_t width, std::size_t at) const {
        return known && width <= m_table - at ? std::nullopt : std::optional(Verdict::malformed);
    }

    // Text or data: `count` units of `unitBytes` each, copied as up to `copiedPerUnit` bytes.
    std::optional<Verdict> payload(std::uint8_t info, std::size_t at, std::size_t unitBytes,
                                   std::size_t copiedPerUnit) {
        const std::optional<std::uint64_t> count = readCount(info, at);
        if (!count || *count > (m_table - at) / unitBytes) {
            return Verdict::malformed;
        }
        // The count fits in the bytes, so the sum cannot overflow.
        m_shape.payloadBytes += static_cast<std::size_t>(*count) * copiedPerUnit;
        return m_shape.payloadBytes > m_limits.payloadBytes ? std::optional(Verdict::outOfBounds)
                                                            : std::nullopt;
    }

    // An array, set or dictionary of `count` entries of `referencesPerEntry` references each.
    std::optional<Verdict> container(std::uint8_t info, std::size_t at,
                                     std::size_t referencesPerEntry) {
        const std::optional<std::uint64_t> count = readCount(info, at);
        const std::size_t entryBytes = referencesPerEntry * m_referenceSize;
        if (!count || *count > (m_table - at) / entryBytes) {
            return Verdict::malformed;
        }
        if (*count > 0) {
            m_stack.push_back(Frame{at, *count * referencesPerEntry});
        }
        return std::nullopt;
    }

    // The count of the object whose marker ended just before `at`: the marker's low bits, or
    // an integer object right after the marker. Moves `at` past it.
    std::optional<std::uint64_t> readCount(std::uint8_t info, std::size_t& at) const {
        if (info != kCountFollows) {
            return info;
        }
        if (at >= m_table) {
            return std::nullopt;
        }
        const std::uint8_t marker = m_bytes[at++];
        const std::uint8_t widthBits = marker & 0x0F;
        if ((marker >> 4) != integer || widthBits > 3) {
            return std::nullopt;
        }
        const std::size_t width = std::size_t{1} << widthBits;
        if (width > m_table - at) {
            return std::nullopt;
        }
        const std::uint64_t count = readUnsigned(m_bytes, at, width);
        at += width;
        return count;
    }

    ByteView m_bytes;
    const Limits& m_limits;
    Shape m_shape;
    std::size_t m_offsetSize = 0;
    std::size_t m_referenceSize = 0;
    std::size_t m_table = 0;
    std::uint64_t m_topObject = 0;
    std::vector<Frame> m_stack;
};

} // namespace

Shape measure(ByteView bytes, const Limits& limits) {
    return Walk(bytes, limits).run();
}

} // namespace tern::BinaryPlistScan
