#pragma once

#include <filesystem>

namespace tern::testing {

// A fresh directory under the system temporary directory, removed with everything in it when the
// object goes away.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return m_path / child;
    }

private:
    std::filesystem::path m_path;
};

} // namespace tern::testing
