#include "core/support/DirectoryBundle.h"

#include <array>
#include <fstream>
#include <system_error>
#include <utility>

namespace tern {

DirectoryBundle::DirectoryBundle(std::filesystem::path directory)
    : m_directory(std::move(directory)) {}

std::optional<std::string> DirectoryBundle::resource(std::string_view name,
                                                     std::string_view extension) const {
    std::string fileName(name);
    if (!extension.empty()) {
        fileName += '.';
        fileName += extension;
    }
    const std::filesystem::path path = m_directory / fileName;

    // A folder opens like a file but reads as empty; only regular files (or links to one) count.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        return std::nullopt;
    }
    std::string bytes;
    std::array<char, 16384> buffer{};
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
           file.gcount() > 0) {
        bytes.append(buffer.data(), static_cast<std::size_t>(file.gcount()));
    }
    if (file.bad()) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace tern
