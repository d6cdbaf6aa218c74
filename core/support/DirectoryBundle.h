#pragma once

#include "core/support/Bundle.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tern {

// Resources as files of one folder: resource("CHANGELOG", "md") reads "<folder>/CHANGELOG.md".
// An empty extension names the file "<folder>/<name>" without a dot.
class DirectoryBundle final : public Bundle {
public:
    explicit DirectoryBundle(std::filesystem::path directory);

    const std::filesystem::path& directory() const noexcept { return m_directory; }

    // None when the file does not exist, is not a regular file, or cannot be read to its end.
    std::optional<std::string> resource(std::string_view name,
                                        std::string_view extension) const override;

private:
    std::filesystem::path m_directory;
};

} // namespace tern
