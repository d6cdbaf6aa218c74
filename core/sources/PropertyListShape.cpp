#include "core/sources/PropertyListShape.h"

#include "core/messages/BinaryPlistScan.h"
#include "core/sources/PropertyListError.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tern::PropertyListShape {
namespace {

constexpr std::string_view binaryMagic = "bplist00";

PropertyListError tooDeep(int depthLimit) {
    return PropertyListError("is nested more than " + std::to_string(depthLimit) + " levels deep");
}

// --- the binary form -------------------------------------------------------------------------
//
// BinaryPlistScan walks it as the parser would, with an explicit stack, and stops at the first
// limit: depth, nodes as the parser builds them (a shared container counts once per reference,
// so a list that expands exponentially or refers to itself is stopped), copied text and data.

void checkBinary(ByteView bytes, int depthLimit) {
    BinaryPlistScan::Limits limits;
    // The callers bound the size of what they read; the walk only bounds what it expands to.
    limits.bytes = std::numeric_limits<std::size_t>::max();
    limits.depth = static_cast<std::size_t>(depthLimit);
    limits.nodes = maximumNodes;
    limits.payloadBytes = maximumPayloadBytes;
    const BinaryPlistScan::Shape shape = BinaryPlistScan::measure(bytes, limits);
    switch (shape.verdict) {
    case BinaryPlistScan::Verdict::withinBounds:
        return;
    case BinaryPlistScan::Verdict::malformed:
        throw PropertyListError("is not a well-formed binary property list");
    case BinaryPlistScan::Verdict::outOfBounds:
        break;
    }
    if (shape.depth > limits.depth) {
        throw tooDeep(depthLimit);
    }
    if (shape.payloadBytes > limits.payloadBytes) {
        throw PropertyListError("holds more text and data than a backup's property list does");
    }
    throw PropertyListError("expands to more values than a backup's property list holds");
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
