#pragma once

#include "core/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tern {

// A private, read-only copy of the Messages database (with its -wal and -shm side files) in a
// fresh user-only directory; the directory and everything in it is removed when the snapshot is
// destroyed. Also tells a missing database apart from a missing Full Disk Access permission.
class ChatDatabaseSnapshot {
public:
    class SnapshotError : public Error {
    public:
        enum class Kind { sourceMissing, permissionDenied, copyFailed };

        // "Messages database not found at <path>"
        static SnapshotError sourceMissing(std::string path);
        // The platform's sentence (SourceTexts); on macOS "Full Disk Access is required to read
        // <path>".
        static SnapshotError permissionDenied(std::string path);
        // "Could not copy <path>: <underlying description>"
        static SnapshotError copyFailed(std::string path, std::string underlying);

        Kind kind() const noexcept { return m_kind; }
        const std::string& path() const noexcept { return m_path; }

    private:
        SnapshotError(Kind kind, std::string description, std::string path);
        Kind m_kind;
        std::string m_path;
    };

    // How the main database file was copied, fastest first: a copy-on-write clone of the
    // file's extents, an in-kernel copy, or reading and writing through a buffer.
    enum class CopyMethod { clone, copyFileRange, readWrite };

    // The system calls the copy tries before reading and writing itself. `standard()` are the
    // kernel's; tests put in their own to reach each fallback. Each returns -1 with errno set
    // when it fails.
    struct CopyCalls {
        // Shares the source's extents with the empty destination (FICLONE): 0 when done.
        int (*clone)(int destination, int source);
        // Reserves blocks for `length` bytes without changing the destination's size: 0 when
        // done. A refusal is harmless; the copy goes on without.
        int (*preallocate)(int destination, std::int64_t length);
        // Copies up to `length` bytes in the kernel from and to the given offsets, advancing
        // both: the bytes copied, 0 at the source's end.
        std::int64_t (*copyRange)(int source, std::int64_t* sourceOffset, int destination,
                                  std::int64_t* destinationOffset, std::size_t length);

        static const CopyCalls& standard();
    };

    // What to copy: the database file, the name of its copy, and the side files copied beside it
    // when they exist. A Mac's database has its side files next to it; an iPhone backup stores
    // each under a hashed name of its own (MessageSource resolves those).
    struct SourceFiles {
        std::filesystem::path database;
        // The copy's file name; empty: the database's own.
        std::string copyName;
        // Copied to the copy's name + "-wal" and + "-shm" when present.
        std::optional<std::filesystem::path> writeAheadLog;
        std::optional<std::filesystem::path> sharedMemory;

        // The database at `path`, with path + "-wal" and path + "-shm" beside it.
        static SourceFiles beside(const std::filesystem::path& path);
    };

    static constexpr std::string_view directoryPrefix = "veriredar-evezez-";

    // Copies into a new directory under the per-user temporary directory ($TMPDIR, else /tmp).
    // Throws SnapshotError, or FileSystemError when the private directory cannot be created.
    explicit ChatDatabaseSnapshot(const std::filesystem::path& sourcePath);
    ChatDatabaseSnapshot(const std::filesystem::path& sourcePath,
                         const std::filesystem::path& temporaryDirectory);
    // Copies the files a source resolved to; errors name the database file.
    ChatDatabaseSnapshot(const SourceFiles& files, const std::filesystem::path& temporaryDirectory,
                         const CopyCalls& calls = CopyCalls::standard());
    ~ChatDatabaseSnapshot();

    ChatDatabaseSnapshot(const ChatDatabaseSnapshot&) = delete;
    ChatDatabaseSnapshot& operator=(const ChatDatabaseSnapshot&) = delete;

    const std::string& databasePath() const noexcept { return m_databasePath; }
    const std::filesystem::path& directory() const noexcept { return m_directory; }
    // Diagnostics for tests and benchmarks: which method copied the main file.
    CopyMethod copyMethod() const noexcept { return m_copyMethod; }
    static std::string_view copyMethodName(CopyMethod method) noexcept;

    // $HOME joined with "Library/Messages/chat.db".
    static std::filesystem::path defaultSourcePath();
    // The per-user temporary directory snapshots are made in.
    static std::filesystem::path temporaryDirectory();

    // Removes "veriredar-evezez-*" directories owned by this user that earlier runs left behind
    // (a crash skips the destructor). Returns how many were removed; never throws.
    static std::size_t removeLeftovers(const std::filesystem::path& temporaryDirectory);

private:
    std::filesystem::path m_directory;
    std::string m_databasePath;
    CopyMethod m_copyMethod = CopyMethod::readWrite;
};

} // namespace tern
