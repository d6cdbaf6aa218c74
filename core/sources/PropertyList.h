#pragma once

#include "core/support/Bytes.h"
#include "core/support/Date.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tern {

// A property list (binary or XML) parsed with libplist after its size and shape were checked
// (PropertyListShape), so that no input can run the parser out of stack or memory. Read-only.
class PropertyList {
public:
    // One value of the list; it lives as long as the list it came from. Asking for what a value
    // is not (a member of a string, the text of a dictionary) gives nothing, never an error.
    class Value {
    public:
        bool exists() const noexcept { return m_node != nullptr; }
        bool isDictionary() const noexcept;
        // The value under `key` of a dictionary.
        Value member(std::string_view key) const;
        std::optional<std::string> string() const;
        std::optional<bool> boolean() const;
        std::optional<Date> date() const;

    private:
        friend class PropertyList;
        explicit Value(void* node) noexcept
            : m_node(node) {}
        void* m_node;
    };

    // What the property lists of a backup (Status.plist, Manifest.plist) ever need. Info.plist
    // can be much larger: it carries the device's application list.
    static constexpr std::size_t defaultMaximumBytes = std::size_t{1} << 20;

    // Throws PropertyListError.
    static PropertyList fromBytes(ByteView bytes);
    // Reads at most `maximumBytes` of a regular file (a longer one is refused before parsing).
    // Throws PropertyListError, whose reason says what kept the file from being read.
    static PropertyList read(const std::filesystem::path& path,
                             std::size_t maximumBytes = defaultMaximumBytes);

    ~PropertyList();
    PropertyList(PropertyList&& other) noexcept;
    PropertyList& operator=(PropertyList&& other) noexcept;
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;

    Value root() const noexcept { return Value(m_root); }

private:
    explicit PropertyList(void* root) noexcept
        : m_root(root) {}
    void* m_root;
};

} // namespace tern
