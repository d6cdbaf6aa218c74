#include "core/messages/KeyedArchiveReader.h"

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

namespace tern::KeyedArchiveReader {

namespace {

constexpr std::string_view kArchiverName = "NSKeyedArchiver";

// An archive written by the system reaches the text in two or three references. A longer chain
// is a loop (a reference that leads back to itself) or a file built to make us spin.
constexpr int kMaxReferenceHops = 16;

struct PlistDeleter {
    void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using OwnedPlist = std::unique_ptr<void, PlistDeleter>;

bool hasType(plist_t node, plist_type type) {
    return node != nullptr && plist_get_node_type(node) == type;
}

std::optional<std::string_view> stringValue(plist_t node) {
    if (!hasType(node, PLIST_STRING)) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string_view(text, static_cast<std::size_t>(length));
}

std::optional<std::string_view> dataValue(plist_t node) {
    if (!hasType(node, PLIST_DATA)) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    if (bytes == nullptr) {
        return length == 0 ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
    }
    return std::string_view(bytes, static_cast<std::size_t>(length));
}

// The object graph of one archive: "$objects", indexed by the archive's references (UIDs). Every
// reference followed spends from one budget, so no archive can walk in circles.
class ObjectGraph {
public:
    explicit ObjectGraph(plist_t objects)
        : m_objects(objects)
        , m_count(plist_array_get_size(objects)) {}

    // The object a reference points to (through any further references), or null when the
    // reference is out of range or the budget is spent. A node that is not a reference is
    // returned as it is.
    plist_t follow(plist_t node) {
        while (hasType(node, PLIST_UID)) {
            if (--m_budget < 0) {
                return nullptr;
            }
            std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
            plist_get_uid_val(node, &index);
            if (index >= m_count) {
                return nullptr;
            }
            node = plist_array_get_item(m_objects, static_cast<std::uint32_t>(index));
        }
        return node;
    }

    // Whether an archived object's class chain ("$class" → "$classes") names className: the
    // check secure decoding makes before it accepts an object as that class.
    bool isKindOf(plist_t object, std::string_view className) {
        if (!hasType(object, PLIST_DICT)) {
            return false;
        }
        const plist_t classRef = plist_dict_get_item(object, "$class");
        if (!hasType(classRef, PLIST_UID)) {
            return false;
        }
        const plist_t classInfo = follow(classRef);
        if (!hasType(classInfo, PLIST_DICT)) {
            return false;
        }
        const plist_t chain = plist_dict_get_item(classInfo, "$classes");
        if (!hasType(chain, PLIST_ARRAY)) {
            return false;
        }
        const std::uint32_t size = plist_array_get_size(chain);
        for (std::uint32_t i = 0; i < size; ++i) {
            if (stringValue(plist_array_get_item(chain, i)) == className) {
                return true;
            }
        }
        return false;
    }

    // The characters of a string object: a plain string, or an archived NSString/NSMutableString
    // holding them under "NS.string" (or as UTF-8 bytes under "NS.bytes").
    std::optional<std::string> stringText(plist_t node) {
        while (m_budget > 0) {
            --m_budget;
            node = follow(node);
            if (const auto text = stringValue(node)) {
                return std::string(*text);
            }
            if (!isKindOf(node, "NSString")) {
                return std::nullopt;
            }
            if (const plist_t inner = plist_dict_get_item(node, "NS.string")) {
                node = inner;
                continue;
            }
            if (const auto bytes = dataValue(follow(plist_dict_get_item(node, "NS.bytes")))) {
                return std::string(*bytes);
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

private:
    plist_t m_objects;
    std::uint32_t m_count;
    int m_budget = kMaxReferenceHops;
};

// The parser recurses and copies an object for every reference to it: it only ever sees bytes the
// walk has measured within bounds.
OwnedPlist parseBinaryPlist(ByteView archive, BinaryPlistScan::Shape shape) {
    if (shape.verdict != BinaryPlistScan::Verdict::withinBounds ||
        archive.size() > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(archive.data()),
                   static_cast<std::uint32_t>(archive.size()), &root);
    return OwnedPlist(root);
}

// The text of an attributed string's archive, parsed.
std::optional<std::string> textOf(plist_t root) {
    if (!hasType(root, PLIST_DICT) ||
        stringValue(plist_dict_get_item(root, "$archiver")) != kArchiverName) {
        return std::nullopt;
    }
    const plist_t top = plist_dict_get_item(root, "$top");
    const plist_t objects = plist_dict_get_item(root, "$objects");
    if (!hasType(top, PLIST_DICT) || !hasType(objects, PLIST_ARRAY)) {
        return std::nullopt;
    }
    const plist_t rootRef = plist_dict_get_item(top, "root");
    if (!hasType(rootRef, PLIST_UID)) {
        return std::nullopt;
    }

    ObjectGraph graph(objects);
    const plist_t attributed = graph.follow(rootRef);
    if (!graph.isKindOf(attributed, "NSAttributedString")) {
        return std::nullopt;
    }
    // Archived objects refer to each other by reference, never inline.
    const plist_t textRef = plist_dict_get_item(attributed, "NSString");
    if (!hasType(textRef, PLIST_UID)) {
        return std::nullopt;
    }
    return graph.stringText(textRef);
}

} // namespace

Reading read(ByteView archive, const BinaryPlistScan::Limits& limits) {
    Reading reading;
    reading.shape = BinaryPlistScan::measure(archive, limits);
    const OwnedPlist plist = parseBinaryPlist(archive, reading.shape);
    reading.text = textOf(plist.get());
    return reading;
}

std::optional<std::string> attributedStringText(ByteView archive) {
    return read(archive).text;
}

} // namespace tern::KeyedArchiveReader
