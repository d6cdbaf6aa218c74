#include "core/sources/PropertyListShape.h"

#include "core/sources/PropertyListError.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tern::PropertyListShape {
namespace {

constexpr std::string_view binaryMagic = "bplist00";

PropertyListError tooDeep(int depthLimit) {
    return PropertyListError("is nested more than " + std::to_string(depthLimit) + " levels deep");
}

PropertyListError damaged(std::string_view what) {
    return PropertyListError("is damaged (" + std::string(what) + ")");
}

// --- the binary form -------------------------------------------------------------------------
//
// The last 32 bytes say how wide offsets and object references are, how many objects there are,
// which one is the root and where the table of object offsets starts. Arrays (0xA_), sets (0xC_,
// and 0xB_ for ordered sets) and dictionaries (0xD_) hold references to other objects; a low
// nibble of 0xF means the count follows as an integer object.

class BinaryList {
public:
    explicit BinaryList(ByteView bytes)
        : m_bytes(bytes) {
        constexpr std::size_t trailerSize = 32;
        if (bytes.size() < binaryMagic.size() + trailerSize + 2) {
            throw damaged("too short for a binary property list");
        }
        const std::size_t trailer = bytes.size() - trailerSize;
        m_offsetSize = bytes[trailer + 6];
        m_referenceSize = bytes[trailer + 7];
        if (!isWidth(m_offsetSize) || !isWidth(m_referenceSize)) {
            throw damaged("impossible offset or reference width");
        }
        m_objectCount = read(trailer + 8, 8);
        m_root = read(trailer + 16, 8);
        m_tableOffset = read(trailer + 24, 8);
        if (m_objectCount == 0 || m_root >= m_objectCount || m_tableOffset < binaryMagic.size() ||
            m_tableOffset > trailer || m_objectCount > (trailer - m_tableOffset) / m_offsetSize) {
            throw damaged("its object table does not fit the file");
        }
    }

    std::uint64_t objectCount() const noexcept { return m_objectCount; }
    std::uint64_t root() const noexcept { return m_root; }

    struct Container {
        std::uint64_t referencesAt = 0;
        std::uint64_t references = 0;
        // A dictionary's references start with its keys.
        std::uint64_t keys = 0;
    };

    // Dictionary keys must be strings (ASCII 0x5_ or UTF-16 0x6_): the library takes whatever a
    // key reference points at for a key, and several of its functions assert that it is one.
    bool isString(std::uint64_t object) const {
        const std::uint8_t marker = m_bytes[objectOffset(object)];
        return (marker >> 4U) == 0x5 || (marker >> 4U) == 0x6;
    }

    // The references of an object, or nothing when it holds none.
    std::optional<Container> container(std::uint64_t object) const {
        const std::uint64_t offset = objectOffset(object);
        const std::uint8_t marker = m_bytes[offset];
        const unsigned type = marker >> 4U;
        if (type < 0xA || type > 0xD) {
            return std::nullopt;
        }
        std::uint64_t position = offset + 1;
        std::uint64_t count = marker & 0x0FU;
        if (count == 0x0F) {
            if (position >= m_tableOffset || (m_bytes[position] >> 4U) != 0x1) {
                throw damaged("a container's count is not an integer");
            }
            const unsigned width = 1U << (m_bytes[position] & 0x0FU);
            if (width > 8 || position + 1 + width > m_tableOffset) {
                throw damaged("a container's count does not fit the file");
            }
            count = read(position + 1, width);
            position += 1 + width;
        }
        const std::uint64_t room = (m_tableOffset - position) / m_referenceSize;
        const std::uint64_t references =
            type == 0xD ? (count > room / 2 ? room + 1 : count * 2) : count;
        if (references > room) {
            throw damaged("a container's references do not fit the file");
        }
        return Container{position, references, type == 0xD ? count : 0};
    }

    std::uint64_t reference(const Container& container, std::uint64_t index) const {
        const std::uint64_t object =
            read(container.referencesAt + index * m_referenceSize, m_referenceSize);
        if (object >= m_objectCount) {
            throw damaged("a reference points past the last object");
        }
        return object;
    }

private:
    std::uint64_t objectOffset(std::uint64_t object) const {
        const std::uint64_t offset = read(m_tableOffset + object * m_offsetSize, m_offsetSize);
        if (offset < binaryMagic.size() || offset >= m_tableOffset) {
            throw damaged("an object lies outside the object area");
        }
        return offset;
    }

    static bool isWidth(unsigned width) noexcept {
        return width == 1 || width == 2 || width == 4 || width == 8;
    }

    // A big-endian unsigned number; the caller has made sure it lies inside the file.
    std::uint64_t read(std::uint64_t at, unsigned width) const {
        if (at > m_bytes.size() || width > m_bytes.size() - at) {
            throw damaged("a number lies outside the file");
        }
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            value = (value << 8U) | m_bytes[at + i];
        }
        return value;
    }

    ByteView m_bytes;
    unsigned m_offsetSize = 0;
    unsigned m_referenceSize = 0;
    std::uint64_t m_objectCount = 0;
    std::uint64_t m_root = 0;
    std::uint64_t m_tableOffset = 0;
};

// Walks everything reachable from the root once, without recursion, and remembers for each object
// how many levels and how many nodes it expands to. A reference back into the path being walked
// is a cycle, which the parser would follow for ever.
void checkBinary(ByteView bytes, int depthLimit) {
    const BinaryList list(bytes);
    constexpr std::uint8_t unvisited = 0;
    constexpr std::uint8_t onPath = 0xFF;
    // Levels below and including each object once walked (never more than depthLimit).
    std::vector<std::uint8_t> levels(list.objectCount(), unvisited);
    // Nodes each object expands to, up to the limit.
    std::vector<std::uint32_t> nodes(list.objectCount(), 0);
    const std::uint64_t nodeLimit = std::min<std::uint64_t>(bytes.size(), UINT32_MAX - 1);
    const auto limit = static_cast<std::size_t>(depthLimit);

    struct Frame {
        std::uint64_t object;
        BinaryList::Container container;
        std::uint64_t next = 0;
        std::uint64_t nodes = 1;
        std::uint8_t levelsBelow = 0;
    };
    std::vector<Frame> path;

    const auto enter = [&](std::uint64_t object) -> bool {
        const auto container = list.container(object);
        if (!container) {
            levels[object] = 1;
            nodes[object] = 1;
            return false;
        }
        if (path.size() + 1 > limit) {
            throw tooDeep(depthLimit);
        }
        levels[object] = onPath;
        path.push_back(Frame{object, *container});
        return true;
    };
    const auto addChild = [&](Frame& parent, std::uint64_t child) {
        if (path.size() + levels[child] > limit) {
            throw tooDeep(depthLimit);
        }
        parent.levelsBelow = std::max(parent.levelsBelow, levels[child]);
        parent.nodes += nodes[child];
        if (parent.nodes > nodeLimit) {
            throw damaged("its containers share their contents so often that they expand "
                          "beyond its size");
        }
    };

    if (!enter(list.root())) {
        return;
    }
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next < frame.container.references) {
            const bool isKey = frame.next < frame.container.keys;
            const std::uint64_t child = list.reference(frame.container, frame.next++);
            if (isKey && !list.isString(child)) {
                throw damaged("a dictionary key is not a string");
            }
            if (levels[child] == onPath) {
                throw damaged("a container holds itself");
            }
            if (levels[child] == unvisited && enter(child)) {
                continue;
            }
            addChild(path.back(), child);
            continue;
        }
        const Frame done = frame;
        path.pop_back();
        levels[done.object] = static_cast<std::uint8_t>(done.levelsBelow + 1);
        nodes[done.object] = static_cast<std::uint32_t>(done.nodes);
        if (!path.empty()) {
            addChild(path.back(), done.object);
        }
    }
}

// --- the XML form ----------------------------------------------------------------------------
//
// Counts the nesting of elements and requires every closing tag to match the element it closes,
// so that any document accepted here nests exactly as deep for the parser as it does for this
// count. Declarations, comments and CDATA sections must end at their first '>' and hold no '<';
// quoted attribute values may hold neither '<' nor '>'. Property lists written by Apple's tools
// and by libplist meet all of this; a document that does not is refused rather than guessed at.

class XMLWalk {
public:
    XMLWalk(std::string_view text, int depthLimit)
        : m_text(text)
        , m_levelLimit(depthLimit) {}

    void run() {
        std::size_t at = 0;
        while ((at = m_text.find('<', at)) != std::string_view::npos) {
            at = markup(at);
        }
    }

private:
    // Reads the markup that starts at `at` and returns the position after it.
    std::size_t markup(std::size_t at) {
        const std::string_view rest = m_text.substr(at);
        if (rest.starts_with("<!--")) {
            return enclosed(at, "<!--", "-->");
        }
        if (rest.starts_with("<![CDATA[")) {
            return enclosed(at, "<![CDATA[", "]]>");
        }
        if (rest.starts_with("<?")) {
            return enclosed(at, "<?", "?>");
        }
        if (rest.starts_with("<!")) {
            return enclosed(at, "<!", ">");
        }
        if (rest.starts_with("</")) {
            return closingTag(at);
        }
        return openingTag(at);
    }

    // A construct that must end at its first '>' with `terminator`, which may not overlap the
    // opener ("<!-->" is no comment), and hold no '<' after the first: then any reader that looks
    // for the terminator ends it exactly there.
    std::size_t enclosed(std::size_t at, std::string_view opener, std::string_view terminator) {
        const std::size_t close = m_text.find('>', at + 1);
        if (close == std::string_view::npos || m_text.find('<', at + 1) < close ||
            close + 1 < at + opener.size() + terminator.size() ||
            m_text.substr(close + 1 - terminator.size(), terminator.size()) != terminator) {
            throw PropertyListError("holds XML markup that property lists do not use");
        }
        return close + 1;
    }

    std::size_t closingTag(std::size_t at) {
        const std::size_t close = m_text.find('>', at);
        if (close == std::string_view::npos || m_text.find('<', at + 1) < close) {
            throw PropertyListError("is not well-formed XML");
        }
        std::string_view name = m_text.substr(at + 2, close - at - 2);
        while (!name.empty() && isSpace(name.back())) {
            name.remove_suffix(1);
        }
        if (m_open.empty() || m_open.back().name != name) {
            throw PropertyListError("is not well-formed XML (a closing tag does not match)");
        }
        m_levels -= m_open.back().isLevel ? 1 : 0;
        m_open.pop_back();
        return close + 1;
    }

    std::size_t openingTag(std::size_t at) {
        std::size_t position = at + 1;
        char quote = 0;
        for (; position < m_text.size(); ++position) {
            const char c = m_text[position];
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                } else if (c == '<' || c == '>') {
                    throw PropertyListError("holds XML markup that property lists do not use");
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '<') {
                throw PropertyListError("is not well-formed XML");
            } else if (c == '>') {
                break;
            }
        }
        if (position >= m_text.size()) {
            throw PropertyListError("is not well-formed XML (a tag does not end)");
        }
        const std::size_t nameEnd = m_text.find_first_of(" \t\r\n/>", at + 1);
        const std::string_view name = m_text.substr(at + 1, nameEnd - at - 1);
        if (name.empty()) {
            throw PropertyListError("is not well-formed XML");
        }
        // An empty element (<true/>) is a level too. The outermost <plist> is not: it wraps the
        // list's root.
        const bool wrapper = m_open.empty() && m_levels == 0 && name == "plist";
        if (!wrapper && m_levels + 1 > m_levelLimit) {
            throw tooDeep(m_levelLimit);
        }
        if (m_text[position - 1] != '/') {
            m_open.push_back(Element{name, !wrapper});
            m_levels += wrapper ? 0 : 1;
        }
        return position + 1;
    }

    static bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    struct Element {
        std::string_view name;
        bool isLevel;
    };

    std::string_view m_text;
    int m_levelLimit;
    // Open elements, and how many of them are levels of the list.
    std::vector<Element> m_open;
    int m_levels = 0;
};

} // namespace

bool isBinary(ByteView bytes) noexcept {
    return bytes.size() >= binaryMagic.size() &&
           std::equal(binaryMagic.begin(), binaryMagic.end(), bytes.begin());
}

void check(ByteView bytes, int depthLimit) {
    if (depthLimit < 1 || depthLimit >= 0xFF) {
        depthLimit = maximumDepth;
    }
    if (isBinary(bytes)) {
        checkBinary(bytes, depthLimit);
        return;
    }
    XMLWalk(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), depthLimit)
        .run();
}

} // namespace tern::PropertyListShape
