#include "core/sources/PropertyList.h"

#include "core/messages/AppleEpoch.h"
#include "core/sources/PropertyListError.h"
#include "core/sources/PropertyListShape.h"
#include "core/support/FileDescriptor.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tern {
namespace {

plist_t nodeOf(void* node) {
    return static_cast<plist_t>(node);
}

bool hasType(void* node, plist_type type) {
    return node != nullptr && plist_get_node_type(nodeOf(node)) == type;
}

std::string sizeText(std::size_t bytes) {
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    if (bytes % mebibyte == 0) {
        return std::to_string(bytes / mebibyte) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

std::string systemText(int error) {
    return std::generic_category().message(error);
}

// The whole file, or an error once more than `maximumBytes` arrive: the size is checked up front
// and again while reading, since the file may grow in between.
Bytes readBounded(const std::filesystem::path& path, std::size_t maximumBytes) {
    int descriptor = -1;
    do {
        // Non-blocking, so a FIFO in the file's place cannot hold the open.
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        throw PropertyListError("cannot be opened (" + systemText(errno) + ")");
    }
    const FileDescriptor file(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        throw PropertyListError("cannot be read (" + systemText(errno) + ")");
    }
    if (!S_ISREG(status.st_mode)) {
        throw PropertyListError("is not a regular file");
    }
    if (static_cast<std::uintmax_t>(status.st_size) > maximumBytes) {
        throw PropertyListError("is larger than " + sizeText(maximumBytes));
    }
    Bytes bytes(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > maximumBytes) {
                throw PropertyListError("is larger than " + sizeText(maximumBytes));
            }
            bytes.resize(std::min(bytes.size() * 2, maximumBytes + 1));
        }
        const ssize_t got = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw PropertyListError("cannot be read (" + systemText(errno) + ")");
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace

bool PropertyList::Value::isDictionary() const noexcept {
    return hasType(m_node, PLIST_DICT);
}

PropertyList::Value PropertyList::Value::member(std::string_view key) const {
    if (!isDictionary()) {
        return Value(nullptr);
    }
    const std::string name(key);
    return Value(plist_dict_get_item(nodeOf(m_node), name.c_str()));
}

std::optional<std::string> PropertyList::Value::string() const {
    if (!hasType(m_node, PLIST_STRING)) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(nodeOf(m_node), &length);
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(length));
}

std::optional<bool> PropertyList::Value::boolean() const {
    if (!hasType(m_node, PLIST_BOOLEAN)) {
        return std::nullopt;
    }
    std::uint8_t value = 0;
    plist_get_bool_val(nodeOf(m_node), &value);
    return value != 0;
}

std::optional<Date> PropertyList::Value::date() const {
    if (!hasType(m_node, PLIST_DATE)) {
        return std::nullopt;
    }
    std::int32_t seconds = 0;
    std::int32_t microseconds = 0;
    plist_get_date_val(nodeOf(m_node), &seconds, &microseconds);
    // Property list dates count from 2001-01-01, like the Messages database.
    return Date(std::chrono::seconds(std::int64_t{seconds} + AppleEpoch::offsetFromUnix) +
                std::chrono::microseconds(microseconds));
}

PropertyList PropertyList::fromBytes(ByteView bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw PropertyListError("is larger than 4 GiB");
    }
    PropertyListShape::check(bytes);
    plist_t root = nullptr;
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    const auto length = static_cast<std::uint32_t>(bytes.size());
    // The form is chosen here, not guessed by the library, so that it is the form just checked.
    if (PropertyListShape::isBinary(bytes)) {
        plist_from_bin(data, length, &root);
    } else {
        plist_from_xml(data, length, &root);
    }
    if (root == nullptr) {
        throw PropertyListError("is not a property list");
    }
    return PropertyList(root);
}

PropertyList PropertyList::read(const std::filesystem::path& path, std::size_t maximumBytes) {
    const Bytes bytes = readBounded(path, maximumBytes);
    return fromBytes(bytes);
}

PropertyList::~PropertyList() {
    if (m_root != nullptr) {
        plist_free(nodeOf(m_root));
    }
}

PropertyList::PropertyList(PropertyList&& other) noexcept
    : m_root(std::exchange(other.m_root, nullptr)) {}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
    if (this != &other) {
        if (m_root != nullptr) {
            plist_free(nodeOf(m_root));
        }
        m_root = std::exchange(other.m_root, nullptr);
    }
    return *this;
}

} // namespace tern
