#include "core/messages/ChatDatabaseSnapshot.h"

#include "core/sources/SourceTexts.h"
#include "core/support/FileDescriptor.h"
#include "core/support/UUID.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

namespace tern {

namespace fs = std::filesystem;

namespace {

// The system's text for an errno value, as a finished sentence ("Permission denied.").
std::string describeError(int error) {
    return std::generic_category().message(error) + ".";
}

// Why copying one file failed. `error` is the errno value, or 0 when the cause is not an OS error.
struct CopyFailure {
    int error = 0;
    std::string description;
};

CopyFailure osFailure(int error) {
    return CopyFailure{error, describeError(error)};
}

bool isReadable(const fs::path& path) {
    // Effective ids, the ones open() will be checked against.
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

// 0 when something is at the path (links followed), else the errno value of the lookup.
int lookUp(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? 0 : errno;
}

bool isPresent(const fs::path& path) {
    return lookUp(path) == 0;
}

// Symbolic links are followed on purpose: the copy must hold the database's bytes, never a link
// back to the live file, and a link at the source is harmless because the source is only read.
// The destination is what needs protecting, and O_EXCL in a fresh user-only directory does that.
FileDescriptor openSource(const fs::path& path) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open until a writer appears; it is
    // cleared again once the descriptor is known to be a regular file.
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        throw osFailure(errno);
    }
    FileDescriptor source(descriptor);

    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        throw osFailure(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        throw osFailure(EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        throw CopyFailure{0, "It is not a regular file."};
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw osFailure(errno);
    }
    return source;
}

FileDescriptor createDestination(const fs::path& path) {
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                            S_IRUSR | S_IWUSR);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        throw osFailure(errno);
    }
    return FileDescriptor(descriptor);
}

// Reads the source to its end, whatever its size was when it was opened: Messages may be writing
// to it, and a longer file is safer for SQLite than one cut short. The copy is byte-identical to
// what was read.
void copyByReadingAndWriting(int source, int destination) {
    constexpr std::size_t bufferSize = std::size_t{1} << 20;
    const auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
    for (;;) {
        const ssize_t got = ::read(source, buffer.get(), bufferSize);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw osFailure(errno);
        }
        if (got == 0) {
            return;
        }
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            const ssize_t put = ::write(destination, buffer.get() + written, got - written);
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw osFailure(errno);
            }
            written += static_cast<std::size_t>(put);
        }
    }
}

// Errors with which copy_file_range says it cannot serve this pair of files at all (no support
// in the kernel or the file system, files on different file systems, special files).
bool copyFileRangeUnavailable(int error) {
    switch (error) {
    case ENOSYS:
    case EXDEV:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EINVAL:
    case EBADF:
    case EPERM:
    case ETXTBSY:
        return true;
    default:
        return false;
    }
}

// Copies in the kernel until the end of the file. Returns false, with nothing written, when the
// caller has to copy another way.
bool copyWithCopyFileRange(const ChatDatabaseSnapshot::CopyCalls& calls, int source,
                           int destination) {
    constexpr std::size_t chunk = std::size_t{1} << 30;
    // Explicit offsets leave both file positions at 0 for a fallback to read and write.
    std::int64_t sourceOffset = 0;
    std::int64_t destinationOffset = 0;
    bool copiedAny = false;
    for (;;) {
        const std::int64_t copied =
            calls.copyRange(source, &sourceOffset, destination, &destinationOffset, chunk);
        if (copied > 0) {
            copiedAny = true;
            continue;
        }
        if (copied == 0) {
            // Nothing at all on the first call is also what pseudo files whose size reads as 0
            // give; reading them says whether they really are empty.
            return copiedAny;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!copiedAny && copyFileRangeUnavailable(errno)) {
            return false;
        }
        throw osFailure(errno);
    }
}

ChatDatabaseSnapshot::CopyMethod copyContents(const ChatDatabaseSnapshot::CopyCalls& calls,
                                              int source, int destination) {
    // A reflink shares the extents and costs nothing on file systems that can do it (Btrfs, XFS).
    if (calls.clone(destination, source) == 0) {
        return ChatDatabaseSnapshot::CopyMethod::clone;
    }
    // Any refusal (no reflinks here, another file system, ...) moves on to the next method.
    // Truncate only if a clone that failed half-way left bytes behind: on ext4, truncating to
    // zero and writing again makes close() flush the whole file to disk (it looks like a file
    // being replaced), which costs more than the copy itself.
    struct stat status {};
    if (::fstat(destination, &status) != 0) {
        throw osFailure(errno);
    }
    if (status.st_size != 0 && ::ftruncate(destination, 0) != 0) {
        throw osFailure(errno);
    }
    struct stat sourceStatus {};
    if (::fstat(source, &sourceStatus) != 0) {
        throw osFailure(errno);
    }
    if (sourceStatus.st_size > 0) {
        // Best effort: without the reservation the writes reserve their blocks one by one.
        calls.preallocate(destination, static_cast<std::int64_t>(sourceStatus.st_size));
    }
    if (copyWithCopyFileRange(calls, source, destination)) {
        return ChatDatabaseSnapshot::CopyMethod::copyFileRange;
    }
    copyByReadingAndWriting(source, destination);
    return ChatDatabaseSnapshot::CopyMethod::readWrite;
}

ChatDatabaseSnapshot::CopyMethod copyFile(const ChatDatabaseSnapshot::CopyCalls& calls,
                                          const FileDescriptor& source,
                                          const fs::path& destination) {
    FileDescriptor target = createDestination(destination);
    const auto method = copyContents(calls, source.get(), target.get());
    if (const int error = target.close(); error != 0) {
        throw osFailure(error);
    }
    return method;
}

#if defined(__linux__)
int cloneExtents(int destination, int source) {
    return ::ioctl(destination, FICLONE, source);
}

// Only on ext4, where it was measured: the copy's writes then find their blocks allocated
// instead of reserving delayed allocations block by block, which takes about a quarter off
// copying a 777 MiB database. On tmpfs it would allocate every page before the copy fills it,
// and file systems that clone never get here with a large file.
int preallocateOnExt4(int destination, std::int64_t length) {
    struct statfs info {};
    if (::fstatfs(destination, &info) != 0) {
        return -1;
    }
    if (info.f_type != EXT4_SUPER_MAGIC) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // KEEP_SIZE: the copy's size stays what was copied, even if the source shrinks meanwhile.
    int result = -1;
    do {
        result = ::fallocate(destination, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result;
}

std::int64_t copyRangeInKernel(int source, std::int64_t* sourceOffset, int destination,
                               std::int64_t* destinationOffset, std::size_t length) {
    loff_t from = *sourceOffset;
    loff_t to = *destinationOffset;
    const ssize_t copied = ::copy_file_range(source, &from, destination, &to, length, 0);
    *sourceOffset = from;
    *destinationOffset = to;
    return copied;
}
#else
int cloneExtents(int, int) {
    errno = ENOSYS;
    return -1;
}

int preallocateOnExt4(int, std::int64_t) {
    errno = ENOSYS;
    return -1;
}

std::int64_t copyRangeInKernel(int, std::int64_t*, int, std::int64_t*, std::size_t) {
    errno = ENOSYS;
    return -1;
}
#endif

// Best effort: a missing or unreadable side file leaves the main copy to be used alone. A partial
// copy is deleted rather than handed to SQLite.
void copySideFile(const ChatDatabaseSnapshot::CopyCalls& calls, const fs::path& source,
                  const fs::path& destination) {
    if (!isPresent(source)) {
        return;
    }
    try {
        const FileDescriptor input = openSource(source);
        copyFile(calls, input, destination);
    } catch (const CopyFailure&) {
        ::unlink(destination.c_str());
    }
}

FileSystemError directoryCreationError(const fs::path& directory, int error) {
    return FileSystemError("Could not create the folder " + directory.string() + ": " +
                           describeError(error));
}

// Creates the missing ancestors of `directory`, user-only like the directory itself.
void createMissingParents(const fs::path& directory) {
    const fs::path parent = directory.parent_path();
    if (parent.empty() || isPresent(parent)) {
        return;
    }
    fs::path partial;
    for (const auto& component : parent) {
        partial /= component;
        if (::mkdir(partial.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            throw directoryCreationError(partial, errno);
        }
    }
}

void createPrivateDirectory(const fs::path& directory) {
    createMissingParents(directory);
    // Never EEXIST-tolerant: a directory that is already there is not ours to use.
    if (::mkdir(directory.c_str(), S_IRWXU) != 0) {
        throw directoryCreationError(directory, errno);
    }
    // The umask may have taken bits away from mkdir's mode; set it to exactly 0700.
    if (::chmod(directory.c_str(), S_IRWXU) != 0) {
        const int error = errno;
        ::rmdir(directory.c_str());
        throw directoryCreationError(directory, error);
    }
}

// Throws unless a readable file is at the path, naming the permission when that is what hides it.
void checkSource(const fs::path& sourcePath) {
    using SnapshotError = ChatDatabaseSnapshot::SnapshotError;
    const int lookUpError = lookUp(sourcePath);
    if (lookUpError == 0) {
        if (!isReadable(sourcePath)) {
            throw SnapshotError::permissionDenied(sourcePath.string());
        }
        return;
    }
    if (lookUpError == EACCES || lookUpError == EPERM) {
        // A folder on the way cannot be searched: the file may well be there.
        throw SnapshotError::permissionDenied(sourcePath.string());
    }
    // Without Full Disk Access the Messages folder cannot be read, which makes the database look
    // absent; an unreadable folder therefore names the permission. A folder that does not exist
    // at all names the database: no permission would make it appear.
    fs::path parent = sourcePath.parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    if (const int parentError = lookUp(parent); parentError == ENOENT || parentError == ENOTDIR) {
        throw SnapshotError::sourceMissing(sourcePath.string());
    }
    if (isReadable(parent)) {
        throw SnapshotError::sourceMissing(sourcePath.string());
    }
    throw SnapshotError::permissionDenied(sourcePath.string());
}

} // namespace

ChatDatabaseSnapshot::SnapshotError::SnapshotError(Kind kind, std::string description,
                                                   std::string path)
    : Error(std::move(description))
    , m_kind(kind)
    , m_path(std::move(path)) {}

ChatDatabaseSnapshot::SnapshotError
ChatDatabaseSnapshot::SnapshotError::sourceMissing(std::string path) {
    std::string description = "Messages database not found at " + path;
    return SnapshotError(Kind::sourceMissing, std::move(description), std::move(path));
}

ChatDatabaseSnapshot::SnapshotError
ChatDatabaseSnapshot::SnapshotError::permissionDenied(std::string path) {
    std::string description = SourceTexts::current().permissionDenied(path);
    return SnapshotError(Kind::permissionDenied, std::move(description), std::move(path));
}

ChatDatabaseSnapshot::SnapshotError
ChatDatabaseSnapshot::SnapshotError::copyFailed(std::string path, std::string underlying) {
    std::string description = "Could not copy " + path + ": " + underlying;
    return SnapshotError(Kind::copyFailed, std::move(description), std::move(path));
}

ChatDatabaseSnapshot::SourceFiles ChatDatabaseSnapshot::SourceFiles::beside(const fs::path& path) {
    fs::path writeAheadLog = path;
    writeAheadLog += "-wal";
    fs::path sharedMemory = path;
    sharedMemory += "-shm";
    return SourceFiles{.database = path,
                       .copyName = {},
                       .writeAheadLog = std::move(writeAheadLog),
                       .sharedMemory = std::move(sharedMemory)};
}

ChatDatabaseSnapshot::ChatDatabaseSnapshot(const fs::path& sourcePath)
    : ChatDatabaseSnapshot(sourcePath, temporaryDirectory()) {}

ChatDatabaseSnapshot::ChatDatabaseSnapshot(const fs::path& sourcePath,
                                           const fs::path& temporaryDirectory)
    : ChatDatabaseSnapshot(SourceFiles::beside(sourcePath), temporaryDirectory) {}

ChatDatabaseSnapshot::ChatDatabaseSnapshot(const SourceFiles& files,
                                           const fs::path& temporaryDirectory,
                                           const CopyCalls& calls) {
    const fs::path& sourcePath = files.database;
    const std::string source = sourcePath.string();
    checkSource(sourcePath);

    // Opened before the private directory exists, so that a source that cannot be read leaves
    // nothing to clean up, and a refusal at open time names the permission like the checks do.
    std::optional<FileDescriptor> input;
    try {
        input.emplace(openSource(sourcePath));
    } catch (const CopyFailure& failure) {
        if (failure.error == EACCES || failure.error == EPERM) {
            throw SnapshotError::permissionDenied(source);
        }
        throw SnapshotError::copyFailed(source, failure.description);
    }

    // The copy's name is joined to the private directory: it must stay a name inside it.
    const fs::path copyName =
        files.copyName.empty() ? sourcePath.filename() : fs::path(files.copyName);
    if (copyName.empty() || copyName != copyName.filename() || copyName == "." ||
        copyName == "..") {
        throw SnapshotError::copyFailed(source, "The name for its copy is not a file name.");
    }

    const fs::path directory =
        temporaryDirectory / (std::string(directoryPrefix) + UUID::makeString());
    createPrivateDirectory(directory);
    m_directory = directory;

    try {
        m_databasePath = (m_directory / copyName).string();
        try {
            m_copyMethod = copyFile(calls, *input, m_databasePath);
        } catch (const CopyFailure& failure) {
            throw SnapshotError::copyFailed(source, failure.description);
        }
        input.reset();
        if (files.writeAheadLog) {
            copySideFile(calls, *files.writeAheadLog, m_databasePath + "-wal");
        }
        if (files.sharedMemory) {
            copySideFile(calls, *files.sharedMemory, m_databasePath + "-shm");
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(m_directory, ignored);
        throw;
    }
}

ChatDatabaseSnapshot::~ChatDatabaseSnapshot() {
    std::error_code ignored;
    fs::remove_all(m_directory, ignored);
}

const ChatDatabaseSnapshot::CopyCalls& ChatDatabaseSnapshot::CopyCalls::standard() {
    static constexpr CopyCalls calls{
        .clone = cloneExtents, .preallocate = preallocateOnExt4, .copyRange = copyRangeInKernel};
    return calls;
}

std::string_view ChatDatabaseSnapshot::copyMethodName(CopyMethod method) noexcept {
    switch (method) {
    case CopyMethod::clone:
        return "clone";
    case CopyMethod::copyFileRange:
        return "copy_file_range";
    case CopyMethod::readWrite:
        return "read/write";
    }
    return "unknown";
}

fs::path ChatDatabaseSnapshot::defaultSourcePath() {
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != '\0') {
        home = variable;
    } else {
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr) {
            home = found->pw_dir;
        }
    }
    // Joined component-wise: a home given with trailing separators still yields exactly one.
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return fs::path(home) / "Library/Messages/chat.db";
}

fs::path ChatDatabaseSnapshot::temporaryDirectory() {
    if (const char* variable = std::getenv("TMPDIR"); variable != nullptr && *variable != '\0') {
        return variable;
    }
    return "/tmp";
}

std::size_t ChatDatabaseSnapshot::removeLeftovers(const fs::path& temporaryDirectory) {
    std::size_t removed = 0;
    try {
        const uid_t user = ::getuid();
        std::error_code error;
        for (fs::directory_iterator entry(temporaryDirectory, error), end; !error && entry != end;
             entry.increment(error)) {
            const fs::path& path = entry->path();
            if (!path.filename().string().starts_with(directoryPrefix)) {
                continue;
            }
            // lstat: a link with the prefix may point anywhere and is left alone, as are other
            // users' directories. remove_all itself does not follow the links inside.
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
                status.st_uid != user) {
                continue;
            }
            std::error_code removalError;
            fs::remove_all(path, removalError);
            if (!removalError) {
                ++removed;
            }
        }
    } catch (...) {
        // Clean-up is best effort; whatever could not be read or removed stays.
    }
    return removed;
}

} // namespace tern
