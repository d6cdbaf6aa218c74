#include "tests/support/KeyedArchiveBlob.h"

#include <plist/plist.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tern::testing {

namespace {

struct PlistDeleter {
    void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using OwnedPlist = std::unique_ptr<void, PlistDeleter>;

plist_t newData(const Bytes& bytes) {
    return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

plist_t newValue(const KeyedArchiveBlob::Value& value) {
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, KeyedArchiveBlob::Ref>) {
                return plist_new_uid(v.index);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return plist_new_string(v.c_str());
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return newData(v);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return plist_new_uint(v);
            } else {
                plist_t array = plist_new_array();
                for (const auto& ref : v) {
                    plist_array_append_item(array, plist_new_uid(ref.index));
                }
                return array;
            }
        },
        value);
}

// One object of a property list written by hand: a string, a UID, an unsigned integer, or an
// array or dictionary of references to other objects by their index (a dictionary's keys first,
// then its values).
struct RawObject {
    enum class Kind { string, uid, integer, array, dictionary };
    Kind kind;
    std::string text;
    std::uint64_t value = 0;
    std::vector<std::uint64_t> references;
};

// The fewest bytes that hold value, as the system's writer picks them for offsets and references.
std::size_t widthFor(std::uint64_t value) {
    std::size_t width = 1;
    while (width < 8 && (value >> (8 * width)) != 0) {
        ++width;
    }
    return width;
}

void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
    }
}

// A marker with its count in the low bits, or followed by the count as an integer object.
void appendMarker(Bytes& out, std::uint8_t type, std::uint64_t count) {
    if (count < 0x0F) {
        out.push_back(static_cast<std::uint8_t>(type | count));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(type | 0x0F));
    const std::size_t width = count <= 0xFF ? 1 : count <= 0xFFFF ? 2 : count <= 0xFFFFFFFF ? 4 : 8;
    out.push_back(static_cast<std::uint8_t>(0x10 | (width == 1   ? 0
                                                    : width == 2 ? 1
                                                    : width == 4 ? 2
                                                                 : 3)));
    appendBigEndian(out, count, width);
}

// "bplist00", the objects, the offset table and the trailer; object 0 is the top object.
Bytes writeBinaryPlist(const std::vector<RawObject>& objects) {
    const std::size_t referenceWidth = widthFor(objects.size() - 1);
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects.size());
    for (const RawObject& object : objects) {
        offsets.push_back(out.size());
        switch (object.kind) {
        case RawObject::Kind::string:
            appendMarker(out, 0x50, object.text.size());
            out.insert(out.end(), object.text.begin(), object.text.end());
            break;
        case RawObject::Kind::uid:
            out.push_back(static_cast<std::uint8_t>(0x80 | (widthFor(object.value) - 1)));
            appendBigEndian(out, object.value, widthFor(object.value));
            break;
        case RawObject::Kind::integer:
            out.push_back(0x13);
            appendBigEndian(out, object.value, 8);
            break;
        case RawObject::Kind::array:
        case RawObject::Kind::dictionary: {
            const bool dictionary = object.kind == RawObject::Kind::dictionary;
            appendMarker(out, dictionary ? 0xD0 : 0xA0,
                         object.references.size() / (dictionary ? 2 : 1));
            for (const std::uint64_t reference : object.references) {
                appendBigEndian(out, reference, referenceWidth);
            }
            break;
        }
        }
    }
    const std::uint64_t table = out.size();
    const std::size_t offsetWidth = widthFor(offsets.back());
    for (const std::uint64_t offset : offsets) {
        appendBigEndian(out, offset, offsetWidth);
    }
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offsetWidth));
    out.push_back(static_cast<std::uint8_t>(referenceWidth));
    appendBigEndian(out, objects.size(), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, table, 8);
    return out;
}

// The keyed archive's frame around archived objects: {"$version", "$archiver", "$top": {"root":
// UID 1}, "$objects": ["$null", object]}, where object is the first one `addObjects` appends.
template <typename AddObjects>
Bytes rawKeyedArchive(AddObjects addObjects) {
    using Kind = RawObject::Kind;
    std::vector<RawObject> objects = {
        {Kind::dictionary, {}, 0, {1, 2, 3, 4, 5, 6, 7, 10}},
        {Kind::string, "$version"},
        {Kind::string, "$archiver"},
        {Kind::string, "$top"},
        {Kind::string, "$objects"},
        {Kind::integer, {}, 100000},
        {Kind::string, "NSKeyedArchiver"},
        {Kind::dictionary, {}, 0, {8, 9}},
        {Kind::string, "root"},
        {Kind::uid, {}, 1},
        {Kind::array, {}, 0, {11, 12}},
        {Kind::string, "$null"},
    };
    addObjects(objects);
    return writeBinaryPlist(objects);
}

} // namespace

KeyedArchiveBlob::KeyedArchiveBlob() {
    add(std::string("$null"));
}

std::uint64_t KeyedArchiveBlob::add(Object object) {
    m_objects.push_back(std::move(object));
    return m_objects.size() - 1;
}

std::uint64_t KeyedArchiveBlob::addString(std::string text) {
    return add(std::move(text));
}

std::uint64_t KeyedArchiveBlob::addData(Bytes bytes) {
    return add(std::move(bytes));
}

std::uint64_t KeyedArchiveBlob::addInteger(std::uint64_t value) {
    return add(value);
}

std::uint64_t KeyedArchiveBlob::addRef(Ref target) {
    return add(target);
}

std::uint64_t KeyedArchiveBlob::addClass(std::vector<std::string> chain) {
    return add(ClassInfo{std::move(chain)});
}

std::uint64_t KeyedArchiveBlob::addObject(Fields fields) {
    return add(std::move(fields));
}

Bytes KeyedArchiveBlob::build(Ref root, std::string_view archiver) const {
    const OwnedPlist archive(plist_new_dict());
    plist_dict_set_item(archive.get(), "$archiver",
                        plist_new_string(std::string(archiver).c_str()));
    plist_dict_set_item(archive.get(), "$version", plist_new_uint(100000));

    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root.index));
    plist_dict_set_item(archive.get(), "$top", top);

    plist_t objects = plist_new_array();
    for (const auto& object : m_objects) {
        plist_t node = nullptr;
        if (const auto* text = std::get_if<std::string>(&object)) {
            node = plist_new_string(text->c_str());
        } else if (const auto* bytes = std::get_if<Bytes>(&object)) {
            node = newData(*bytes);
        } else if (const auto* integer = std::get_if<std::uint64_t>(&object)) {
            node = plist_new_uint(*integer);
        } else if (const auto* ref = std::get_if<Ref>(&object)) {
            node = plist_new_uid(ref->index);
        } else if (const auto* info = std::get_if<ClassInfo>(&object)) {
            node = plist_new_dict();
            plist_t chain = plist_new_array();
            for (const auto& name : info->chain) {
                plist_array_append_item(chain, plist_new_string(name.c_str()));
            }
            plist_dict_set_item(
                node, "$classname",
                plist_new_string(info->chain.empty() ? "" : info->chain.front().c_str()));
            plist_dict_set_item(node, "$classes", chain);
        } else {
            node = plist_new_dict();
            for (const auto& [key, value] : std::get<Fields>(object)) {
                plist_dict_set_item(node, key.c_str(), newValue(value));
            }
        }
        plist_array_append_item(objects, node);
    }
    plist_dict_set_item(archive.get(), "$objects", objects);

    char* data = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(archive.get(), &data, &length);
    const std::unique_ptr<char, void (*)(char*)> owned(data, plist_to_bin_free);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
    return data == nullptr ? Bytes() : Bytes(begin, begin + length);
}

Bytes keyedArchiveBlob(std::string_view text) {
    using Ref = KeyedArchiveBlob::Ref;
    KeyedArchiveBlob archive;
    const Ref root{archive.nextIndex()};
    // Objects are numbered in the order the archiver meets them: the attributed string first,
    // then its string, its attributes and finally its own class.
    archive.addObject({{"NSString", Ref{root.index + 1}},
                       {"NSAttributes", Ref{root.index + 3}},
                       {"$class", Ref{root.index + 7}}});
    archive.addObject({{"NS.string", std::string(text)}, {"$class", Ref{root.index + 2}}});
    archive.addClass({"NSMutableString", "NSString", "NSObject"});
    archive.addObject({{"NS.keys", std::vector<Ref>{Ref{root.index + 4}}},
                       {"NS.objects", std::vector<Ref>{Ref{root.index + 5}}},
                       {"$class", Ref{root.index + 6}}});
    archive.addString("__kIMMessagePartAttributeName");
    archive.addInteger(0);
    archive.addClass({"NSDictionary", "NSObject"});
    archive.addClass({"NSMutableAttributedString", "NSAttributedString", "NSObject"});
    return archive.build(root);
}

Bytes nestedArrayArchive(std::size_t depth) {
    return rawKeyedArchive([depth](std::vector<RawObject>& objects) {
        for (std::size_t level = 0; level < depth; ++level) {
            RawObject array{RawObject::Kind::array, {}, 0, {}};
            if (level + 1 < depth) {
                array.references.push_back(objects.size() + 1);
            }
            objects.push_back(std::move(array));
        }
    });
}

Bytes doublingArchive(std::size_t levels) {
    return rawKeyedArchive([levels](std::vector<RawObject>& objects) {
        for (std::size_t level = 0; level < levels; ++level) {
            const std::uint64_t next = objects.size() + 1;
            objects.push_back(RawObject{RawObject::Kind::array, {}, 0, {next, next}});
        }
        objects.push_back(RawObject{RawObject::Kind::string, "leaf"});
    });
}

} // namespace tern::testing
