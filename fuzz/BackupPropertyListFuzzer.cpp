// Feeds arbitrary bytes to the property list reader of iPhone backups (Status.plist,
// Manifest.plist, Info.plist) and to the three readers of their keys. Whatever the input, only a
// PropertyListError may come out; and whatever the shape check lets through must really be as
// shallow as it promised once the library has parsed it, so that the library's recursion stays
// bounded. The first byte chooses the form, so the fuzzer need not find the binary magic itself.
#include "core/sources/BackupPropertyLists.h"
#include "core/sources/PropertyList.h"
#include "core/sources/PropertyListError.h"
#include "core/sources/PropertyListShape.h"

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Levels of the parsed tree, counted without recursion: the root is level 1.
int levelsOf(plist_t root) {
    int deepest = 0;
    std::vector<std::pair<plist_t, int>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, level);
        if (plist_get_node_type(node) == PLIST_ARRAY) {
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                pending.emplace_back(plist_array_get_item(node, i), level + 1);
            }
        } else if (plist_get_node_type(node) == PLIST_DICT) {
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            for (;;) {
                // Without asking for the key: the library asserts that a key is a string, and a
                // UTF-16 key it could not convert is not.
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, nullptr, &value);
                if (value == nullptr) {
                    break;
                }
                // The key is a level of its own in the binary form.
                pending.emplace_back(value, level + 1);
            }
            std::free(iterator);
        }
    }
    return deepest;
}

void readAll(const tern::PropertyList& list) {
    try {
        (void)tern::BackupPropertyLists::readStatus(list);
    } catch (const tern::PropertyListError&) {
    }
    try {
        (void)tern::BackupPropertyLists::readManifest(list);
    } catch (const tern::PropertyListError&) {
    }
    try {
        const auto info = tern::BackupPropertyLists::readInfo(list);
        require(!info.deviceName || !info.deviceName->empty());
    } catch (const tern::PropertyListError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string bytes;
    if ((data[0] & 1U) != 0) {
        bytes = "bplist00";
    }
    bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    const tern::ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());

    bool shapeAccepted = true;
    try {
        tern::PropertyListShape::check(view);
    } catch (const tern::PropertyListError&) {
        shapeAccepted = false;
    }
    if (shapeAccepted) {
        plist_t root = nullptr;
        if (tern::PropertyListShape::isBinary(view)) {
            plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
        } else {
            plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
        }
        if (root != nullptr) {
            require(levelsOf(root) <= tern::PropertyListShape::maximumDepth);
            plist_free(root);
        }
    }

    try {
        const tern::PropertyList list = tern::PropertyList::fromBytes(view);
        require(shapeAccepted);
        readAll(list);
    } catch (const tern::PropertyListError& error) {
        require(!error.reason().empty());
    }
    return 0;
}
