#include "core/sources/PathProbe.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tern::PathProbe {

bool Result::missing() const noexcept {
    return error == ENOENT || error == ENOTDIR;
}
bool Result::denied() const noexcept {
    return error == EACCES || error == EPERM;
}

Result look(const std::filesystem::path& path) noexcept {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return Result{Type::absent, errno};
    }
    if (S_ISREG(status.st_mode)) {
        return Result{Type::regularFile, 0};
    }
    if (S_ISDIR(status.st_mode)) {
        return Result{Type::directory, 0};
    }
    return Result{Type::other, 0};
}

bool isReadable(const std::filesystem::path& path) noexcept {
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

bool isSearchable(const std::filesystem::path& path) noexcept {
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string describe(int error) {
    return message(error) + ".";
}

std::string message(int error) {
    return std::generic_category().message(error);
}

bool hasSQLiteHeader(const std::filesystem::path& path, int& error) noexcept {
    static constexpr char header[] = "SQLite format 3"; // with its NUL: 16 bytes
    error = 0;
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        error = errno;
        return false;
    }
    std::array<char, sizeof header> start{};
    std::size_t filled = 0;
    while (filled < start.size()) {
        const ssize_t got = ::read(descriptor, start.data() + filled, start.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(descriptor);
    return filled == start.size() && std::memcmp(start.data(), header, sizeof header) == 0;
}

} // namespace tern::PathProbe
