#include "tests/support/KeyedArchiveBlob.h"

#include <plist/plist.h>

#include <memory>
#include <type_traits>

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

} // namespace tern::testing
