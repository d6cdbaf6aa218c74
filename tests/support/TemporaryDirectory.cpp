#include "tests/support/TemporaryDirectory.h"

#include "core/support/Error.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tern::testing {

namespace fs = std::filesystem;

namespace {

// Tests take permissions away from folders to provoke errors; give the owner rwx back on every
// real directory (never through a link) so that the removal can enter and empty them.
void restoreOwnerAccess(const fs::path& directory) {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
    }
    if ((status.st_mode & S_IRWXU) != S_IRWXU) {
        ::chmod(directory.c_str(), (status.st_mode & 07777) | S_IRWXU);
    }
    std::error_code error;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        restoreOwnerAccess(entry->path());
    }
}

} // namespace

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "tern-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        const int error = errno;
        throw FileSystemError("Could not create a temporary folder from " + pattern + ": " +
                              std::generic_category().message(error) + ".");
    }
    m_path = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
    restoreOwnerAccess(m_path);
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

} // namespace tern::testing
