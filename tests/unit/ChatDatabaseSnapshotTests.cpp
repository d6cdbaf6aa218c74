#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/sources/SourceTexts.h"
#include "tests/support/PermissionOverride.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <pwd.h>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__linux__)
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#endif

namespace tern {

void PrintTo(ChatDatabaseSnapshot::SnapshotError::Kind kind, std::ostream* out) {
    using Kind = ChatDatabaseSnapshot::SnapshotError::Kind;
    switch (kind) {
    case Kind::sourceMissing:
        *out << "sourceMissing";
        return;
    case Kind::permissionDenied:
        *out << "permissionDenied";
        return;
    case Kind::copyFailed:
        *out << "copyFailed";
        return;
    }
}

namespace {

using tern::testing::permissionBitsUnenforced;
using tern::testing::runWithoutPermissionOverride;

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using Snapshot = ChatDatabaseSnapshot;
using Kind = Snapshot::SnapshotError::Kind;

constexpr std::size_t mebibyte = std::size_t{1} << 20;

std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = generator();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
            bytes[i + j] = static_cast<char>((word >> (8 * j)) & 0xff);
        }
    }
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

mode_t permissionsOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::string expectedDescription(Kind kind, const fs::path& source) {
    switch (kind) {
    case Kind::sourceMissing:
        return "Messages database not found at " + source.string();
    case Kind::permissionDenied:
        // The platform's sentence: "Full Disk Access is required to read <path>" on macOS.
        return SourceTexts::current().permissionDenied(source.string());
    case Kind::copyFailed:
        break;
    }
    return "Could not copy " + source.string() + ": ";
}

// Makes a snapshot and drops it at once; the error it raised, if any.
std::optional<Snapshot::SnapshotError> attemptSnapshot(const fs::path& source,
                                                       const fs::path& temporaryDirectory) {
    try {
        Snapshot snapshot(source, temporaryDirectory);
        return std::nullopt;
    } catch (const Snapshot::SnapshotError& error) {
        return error;
    }
}

class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value)
        : m_name(std::move(name)) {
        if (const char* previous = std::getenv(m_name.c_str())) {
            m_previous = previous;
        }
        if (value) {
            ::setenv(m_name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ~ScopedEnvironment() {
        if (m_previous) {
            ::setenv(m_name.c_str(), m_previous->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_previous;
};

// Makes writes beyond `limit` bytes fail with EFBIG in this process: a disk that fills up in the
// middle of a copy, which works the same for root.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t limit) {
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit lowered = m_previous;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = SIG_DFL;
};

// Parameterised cases are named, and printed, by their `name` field.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& testCase, std::ostream* out) {
    *out << testCase.name;
}

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& testInfo) const {
        return testInfo.param.name;
    }
};

// ---------------------------------------------------------------------------------------------
// Sources that cannot be snapshotted

struct SourceFailureCase {
    std::string name;
    std::function<void(const fs::path& source)> prepare;
    Kind expected;
    std::string underlying; // for copyFailed
};

class SourceFailureTest : public ::testing::TestWithParam<SourceFailureCase> {};

TEST_P(SourceFailureTest, RaisesTheNamedErrorAndLeavesNoDirectory) {
    const auto& testCase = GetParam();
    TemporaryDirectory messages;
    TemporaryDirectory snapshots;
    const fs::path source = messages / "Messages" / "chat.db";
    fs::create_directory(messages / "Messages");
    testCase.prepare(source);

    const auto error = attemptSnapshot(source, snapshots.path());

    ASSERT_TRUE(error.has_value()) << "the snapshot succeeded";
    EXPECT_EQ(error->kind(), testCase.expected);
    EXPECT_EQ(error->path(), source.string());
    EXPECT_EQ(error->description(),
              expectedDescription(testCase.expected, source) + testCase.underlying);
    EXPECT_TRUE(namesIn(snapshots.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ChatDatabaseSnapshot, SourceFailureTest,
    ::testing::Values(
        SourceFailureCase{"fileAbsentInReadableFolder", [](const fs::path&) {}, Kind::sourceMissing,
                          ""},
        SourceFailureCase{"folderAbsent",
                          [](const fs::path& source) { fs::remove(source.parent_path()); },
                          Kind::sourceMissing, ""},
        SourceFailureCase{"danglingLink",
                          [](const fs::path& source) {
                              fs::create_symlink(source.parent_path() / "gone.db", source);
                          },
                          Kind::sourceMissing, ""},
        SourceFailureCase{"directory", [](const fs::path& source) { fs::create_directory(source); },
                          Kind::copyFailed, "Is a directory."},
        // Must fail at once rather than wait for a writer.
        SourceFailureCase{
            "fifo", [](const fs::path& source) { ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0); },
            Kind::copyFailed, "It is not a regular file."}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Permissions, for root too

struct PermissionCase {
    std::string name;
    mode_t folderMode;
    std::optional<mode_t> databaseMode; // no database file when absent
    std::optional<Kind> expected;       // the snapshot succeeds when absent
};

class ChatDatabaseSnapshotPermissions : public ::testing::Test {
protected:
    void SetUp() override {
        // Make sure the bits are really enforced on this thread's terms before trusting them.
        if (const auto reason = permissionBitsUnenforced(m_messages.path())) {
            GTEST_SKIP() << *reason;
        }
    }

    TemporaryDirectory m_messages;
    TemporaryDirectory m_snapshots;
};

class PermissionTest : public ChatDatabaseSnapshotPermissions,
                       public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionTest, TellsMissingPermissionFromMissingDatabase) {
    const auto& testCase = GetParam();
    const fs::path folder = m_messages / "Messages";
    const fs::path source = folder / "chat.db";
    fs::create_directory(folder);
    if (testCase.databaseMode) {
        writeFile(source, randomBytes(4096, 1));
        ASSERT_EQ(::chmod(source.c_str(), *testCase.databaseMode), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), testCase.folderMode), 0);

    std::optional<Snapshot::SnapshotError> error;
    runWithoutPermissionOverride([&] { error = attemptSnapshot(source, m_snapshots.path()); });

    if (!testCase.expected) {
        EXPECT_FALSE(error.has_value()) << error->description();
        return;
    }
    ASSERT_TRUE(error.has_value()) << "the snapshot succeeded";
    EXPECT_EQ(error->kind(), *testCase.expected);
    EXPECT_EQ(error->description(), expectedDescription(*testCase.expected, source));
    EXPECT_TRUE(namesIn(m_snapshots.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ChatDatabaseSnapshot, PermissionTest,
    ::testing::Values(
        PermissionCase{"unreadableFolderHidingDatabase", 0000, 0600, Kind::permissionDenied},
        PermissionCase{"unreadableFolderWithoutDatabase", 0000, std::nullopt,
                       Kind::permissionDenied},
        // Searchable, so the database is known to be absent, but the folder cannot be listed:
        // what a folder behind a missing permission looks like.
        PermissionCase{"searchOnlyFolderWithoutDatabase", 0100, std::nullopt,
                       Kind::permissionDenied},
        PermissionCase{"unreadableDatabase", 0700, 0000, Kind::permissionDenied},
        PermissionCase{"readableFolderWithoutDatabase", 0500, std::nullopt, Kind::sourceMissing},
        PermissionCase{"readableFolderAndDatabase", 0500, 0400, std::nullopt}),
    CaseName());

TEST_F(ChatDatabaseSnapshotPermissions, UnwritableTemporaryDirectoryRaisesTheFileSystemError) {
    const fs::path source = m_messages / "chat.db";
    writeFile(source, randomBytes(4096, 2));
    ASSERT_EQ(::chmod(m_snapshots.path().c_str(), 0500), 0);

    std::string description;
    runWithoutPermissionOverride([&] {
        try {
            Snapshot snapshot(source, m_snapshots.path());
        } catch (const Snapshot::SnapshotError& error) {
            description = "unexpected SnapshotError: " + error.description();
        } catch (const FileSystemError& error) {
            description = error.description();
        }
    });

    const std::regex expected("Could not create the folder " + m_snapshots.path().string() +
                              "/veriredar-evezez-[0-9A-F-]{36}: Permission denied\\.");
    EXPECT_TRUE(std::regex_match(description, expected)) << description;
    EXPECT_TRUE(namesIn(m_snapshots.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// Copies

struct CopyCase {
    std::string name;
    std::size_t databaseSize;
    std::optional<std::size_t> walSize; // no side file when absent
    std::optional<std::size_t> shmSize;
};

class CopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTest, CopiesDatabaseAndExistingSideFilesByteForByte) {
    const auto& testCase = GetParam();
    TemporaryDirectory messages;
    TemporaryDirectory snapshots;
    // Not chat.db: the copy keeps whatever name the source has.
    const fs::path source = messages / "fake.db";
    std::vector<std::pair<std::string, std::string>> expected{
        {"fake.db", randomBytes(testCase.databaseSize, 10)}};
    if (testCase.walSize) {
        expected.emplace_back("fake.db-wal", randomBytes(*testCase.walSize, 11));
    }
    if (testCase.shmSize) {
        expected.emplace_back("fake.db-shm", randomBytes(*testCase.shmSize, 12));
    }
    std::set<std::string> expectedNames;
    for (const auto& [name, bytes] : expected) {
        writeFile(messages / name, bytes);
        expectedNames.insert(name);
    }

    const Snapshot snapshot(source, snapshots.path());

    EXPECT_EQ(snapshot.databasePath(), (snapshot.directory() / "fake.db").string());
    EXPECT_EQ(namesIn(snapshot.directory()), expectedNames);
    for (const auto& [name, bytes] : expected) {
        const fs::path copy = snapshot.directory() / name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy))) << name;
        EXPECT_TRUE(readFile(copy) == bytes) << name << " differs from its source";
    }
}

INSTANTIATE_TEST_SUITE_P(ChatDatabaseSnapshot, CopyTest,
                         ::testing::Values(CopyCase{"emptyDatabaseAlone", 0, {}, {}},
                                           CopyCase{"walWithoutShm", 1, 4096 + 7, {}},
                                           CopyCase{"shmWithoutWal", mebibyte, {}, 32768},
                                           CopyCase{"severalMebibytesWithBothSideFiles",
                                                    5 * mebibyte + 123, 3 * mebibyte + 11, 32768}),
                         CaseName());

TEST(ChatDatabaseSnapshot, CopiesTheTargetOfALinkNotTheLink) {
    TemporaryDirectory messages;
    TemporaryDirectory elsewhere;
    TemporaryDirectory snapshots;
    const std::string bytes = randomBytes(100000, 20);
    writeFile(elsewhere / "real.db", bytes);
    fs::create_symlink(elsewhere / "real.db", messages / "chat.db");

    const Snapshot snapshot(messages / "chat.db", snapshots.path());

    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(snapshot.databasePath())));
    EXPECT_TRUE(readFile(snapshot.databasePath()) == bytes);
}

#if defined(__linux__)
TEST(ChatDatabaseSnapshot, CopiesToTheEndOfAFileWhoseSizeReadsZero) {
    // Pseudo files report size 0 and cannot be copied in the kernel; the copy must still hold
    // everything the file gives when read.
    TemporaryDirectory snapshots;
    const fs::path source = "/proc/self/cmdline";
    const std::string expected = readFile(source);
    ASSERT_FALSE(expected.empty());

    const Snapshot snapshot(source, snapshots.path());

    EXPECT_EQ(readFile(snapshot.databasePath()), expected);
    EXPECT_EQ(snapshot.copyMethod(), Snapshot::CopyMethod::readWrite);
}
#endif

// ---------------------------------------------------------------------------------------------
// The ways of copying, and their fallbacks

// What the stand-in system calls do in the running case, and what they saw. Plain function
// pointers cannot capture, so the state is the file's; the cases run one after another.
struct KernelScript {
    int cloneError = EOPNOTSUPP; // 0: the clone succeeds
    bool cloneLeavesBytes = false;
    int preallocateError = 0;
    int firstCopyError = 0; // the first copy call's errno, 0: it copies
    int laterCopyError = 0; // every later call's errno once something was copied, 0: none
    int interruptions = 0;  // calls that fail with EINTR before the first copy
    bool endAtOnce = false; // the first call reports the end, as pseudo files do
    std::size_t chunkLimit = mebibyte; // the most one call copies
};

struct KernelLog {
    std::vector<std::int64_t> preallocated;
    int copyCalls = 0;
};

KernelScript script;
KernelLog kernelLog;

void copyAll(int source, int destination) {
    std::vector<char> buffer(64 * 1024);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
        if (got <= 0) {
            return;
        }
        ASSERT_EQ(::pwrite(destination, buffer.data(), static_cast<std::size_t>(got), offset), got);
        offset += got;
    }
}

int scriptedClone(int destination, int source) {
    if (script.cloneLeavesBytes) {
        // Past the source's end, so that only starting afresh gets rid of them.
        struct stat status {};
        ::fstat(source, &status);
        ::pwrite(destination, "half a clone", 12, status.st_size + 4096);
    }
    if (script.cloneError == 0) {
        copyAll(source, destination);
        return 0;
    }
    errno = script.cloneError;
    return -1;
}

int scriptedPreallocate(int, std::int64_t length) {
    kernelLog.preallocated.push_back(length);
    if (script.preallocateError != 0) {
        errno = script.preallocateError;
        return -1;
    }
    return 0;
}

std::int64_t scriptedCopyRange(int source, std::int64_t* sourceOffset, int destination,
                               std::int64_t* destinationOffset, std::size_t length) {
    ++kernelLog.copyCalls;
    if (script.interruptions > 0) {
        --script.interruptions;
        errno = EINTR;
        return -1;
    }
    const bool first = *sourceOffset == 0;
    if (first && script.firstCopyError != 0) {
        errno = script.firstCopyError;
        return -1;
    }
    if (!first && script.laterCopyError != 0) {
        errno = script.laterCopyError;
        return -1;
    }
    if (first && script.endAtOnce) {
        return 0;
    }
    std::vector<char> buffer(std::min(length, script.chunkLimit));
    const ssize_t got = ::pread(source, buffer.data(), buffer.size(), *sourceOffset);
    if (got <= 0) {
        return got;
    }
    const ssize_t put =
        ::pwrite(destination, buffer.data(), static_cast<std::size_t>(got), *destinationOffset);
    if (put < 0) {
        return -1;
    }
    *sourceOffset += put;
    *destinationOffset += put;
    return put;
}

constexpr Snapshot::CopyCalls scriptedCalls{
    .clone = scriptedClone, .preallocate = scriptedPreallocate, .copyRange = scriptedCopyRange};

struct FallbackCase {
    std::string name;
    KernelScript script;
    Snapshot::CopyMethod expected;
};

class CopyFallbackTest : public ::testing::TestWithParam<FallbackCase> {
protected:
    void SetUp() override {
        script = GetParam().script;
        kernelLog = {};
    }
};

// Three files of their own sizes, so that a fallback that loses or repeats a piece shows.
struct SourceSet {
    fs::path database;
    std::vector<std::pair<std::string, std::string>> files;
};

SourceSet writeSources(const fs::path& folder) {
    SourceSet set{folder / "chat.db",
                  {{"chat.db", randomBytes(3 * mebibyte + 17, 40)},
                   {"chat.db-wal", randomBytes(mebibyte + 5, 41)},
                   {"chat.db-shm", randomBytes(32768, 42)}}};
    for (const auto& [name, bytes] : set.files) {
        writeFile(folder / name, bytes);
    }
    return set;
}

TEST_P(CopyFallbackTest, EveryFileIsCopiedByteForByteTheWayTheKernelAllows) {
    TemporaryDirectory messages;
    TemporaryDirectory snapshots;
    const SourceSet sources = writeSources(messages.path());

    const Snapshot snapshot(Snapshot::SourceFiles::beside(sources.database), snapshots.path(),
                            scriptedCalls);

    EXPECT_EQ(snapshot.copyMethod(), GetParam().expected)
        << Snapshot::copyMethodName(snapshot.copyMethod());
    for (const auto& [name, bytes] : sources.files) {
        const fs::path copy = snapshot.directory() / name;
        EXPECT_EQ(fs::file_size(copy), bytes.size()) << name;
        EXPECT_TRUE(readFile(copy) == bytes) << name << " differs from its source";
    }
    if (GetParam().expected != Snapshot::CopyMethod::clone) {
        // Each file is offered its whole size up front, before the first byte is copied.
        EXPECT_EQ(kernelLog.preallocated,
                  (std::vector<std::int64_t>{3 * mebibyte + 17, mebibyte + 5, 32768}));
    }
}

KernelScript refusing(int error) {
    return KernelScript{.firstCopyError = error};
}

INSTANTIATE_TEST_SUITE_P(
    ChatDatabaseSnapshot, CopyFallbackTest,
    ::testing::Values(
        FallbackCase{
            "cloneWhereTheFileSystemSharesExtents", {.cloneError = 0}, Snapshot::CopyMethod::clone},
        FallbackCase{"inTheKernelWhenCloneIsRefused", {}, Snapshot::CopyMethod::copyFileRange},
        FallbackCase{"cloneThatWroteHalfIsStartedAfresh",
                     {.cloneError = EIO, .cloneLeavesBytes = true},
                     Snapshot::CopyMethod::copyFileRange},
        FallbackCase{"refusedPreallocationIsHarmless",
                     {.preallocateError = ENOSPC},
                     Snapshot::CopyMethod::copyFileRange},
        FallbackCase{"shortCopiesAreContinued",
                     {.chunkLimit = 4096 + 3},
                     Snapshot::CopyMethod::copyFileRange},
        FallbackCase{"interruptedCallsAreRepeated",
                     {.interruptions = 3},
                     Snapshot::CopyMethod::copyFileRange},
        FallbackCase{"crossDeviceReadsAndWrites", refusing(EXDEV), Snapshot::CopyMethod::readWrite},
        FallbackCase{"kernelWithoutTheCallReadsAndWrites", refusing(ENOSYS),
                     Snapshot::CopyMethod::readWrite},
        FallbackCase{"invalidForTheseFilesReadsAndWrites", refusing(EINVAL),
                     Snapshot::CopyMethod::readWrite},
        FallbackCase{"unsupportedByTheFileSystemReadsAndWrites", refusing(EOPNOTSUPP),
                     Snapshot::CopyMethod::readWrite},
        FallbackCase{"badDescriptorForTheCallReadsAndWrites", refusing(EBADF),
                     Snapshot::CopyMethod::readWrite},
        FallbackCase{"notPermittedReadsAndWrites", refusing(EPERM),
                     Snapshot::CopyMethod::readWrite},
        FallbackCase{"busyExecutableReadsAndWrites", refusing(ETXTBSY),
                     Snapshot::CopyMethod::readWrite},
        FallbackCase{"nothingOnTheFirstCallReadsToTheEnd",
                     {.endAtOnce = true},
                     Snapshot::CopyMethod::readWrite}),
    CaseName());

struct CopyFailureCase {
    std::string name;
    KernelScript script;
    std::string reason;
};

class CopyFailureTest : public ::testing::TestWithParam<CopyFailureCase> {
protected:
    void SetUp() override {
        script = GetParam().script;
        kernelLog = {};
    }
};

// Errors that no other way of copying would get round, and any error once part of the file was
// copied in the kernel, fail the snapshot and leave no folder behind.
TEST_P(CopyFailureTest, FailsWithTheErrorAndRemovesTheDirectory) {
    TemporaryDirectory messages;
    TemporaryDirectory snapshots;
    const SourceSet sources = writeSources(messages.path());

    try {
        const Snapshot snapshot(Snapshot::SourceFiles::beside(sources.database), snapshots.path(),
                                scriptedCalls);
        ADD_FAILURE() << "the snapshot succeeded";
    } catch (const Snapshot::SnapshotError& error) {
        EXPECT_EQ(error.kind(), Kind::copyFailed);
        EXPECT_EQ(error.description(),
                  "Could not copy " + sources.database.string() + ": " + GetParam().reason);
    }
    EXPECT_TRUE(namesIn(snapshots.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ChatDatabaseSnapshot, CopyFailureTest,
    ::testing::Values(CopyFailureCase{"diskFull", refusing(ENOSPC), "No space left on device."},
                      CopyFailureCase{"readError", refusing(EIO), "Input/output error."},
                      CopyFailureCase{"crossDeviceAfterPartOfTheFile",
                                      {.laterCopyError = EXDEV, .chunkLimit = 65536},
                                      "Invalid cross-device link."},
                      CopyFailureCase{"diskFullAfterPartOfTheFile",
                                      {.laterCopyError = ENOSPC, .chunkLimit = 65536},
                                      "No space left on device."}),
    CaseName());

#if defined(__linux__)
// tmpfs into the snapshot folder's file system: copy_file_range refuses a pair of different file
// system types with EXDEV, and the copy reads and writes instead.
TEST(ChatDatabaseSnapshot, CopiesFromAnotherFileSystemByReadingAndWriting) {
    TemporaryDirectory snapshots;
    const fs::path memoryFolder = "/dev/shm";
    struct statfs memory {};
    struct statfs target {};
    if (::statfs(memoryFolder.c_str(), &memory) != 0 || memory.f_type != TMPFS_MAGIC ||
        ::statfs(snapshots.path().c_str(), &target) != 0 || target.f_type == TMPFS_MAGIC) {
        GTEST_SKIP() << "needs a tmpfs at /dev/shm and the snapshots on another file system";
    }
    std::string pattern = (memoryFolder / "tern-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::generic_category().message(errno);
    const fs::path folder = pattern;
    struct RemoveFolder {
        fs::path path;
        ~RemoveFolder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeFolder{folder};
    const SourceSet sources = writeSources(folder);

    const Snapshot snapshot(sources.database, snapshots.path());

    EXPECT_EQ(snapshot.copyMethod(), Snapshot::CopyMethod::readWrite)
        << Snapshot::copyMethodName(snapshot.copyMethod());
    for (const auto& [name, bytes] : sources.files) {
        EXPECT_TRUE(readFile(snapshot.directory() / name) == bytes)
            << name << " differs from its source";
    }
}

// On one file system the kernel copies; reading and writing is only the last resort.
TEST(ChatDatabaseSnapshot, CopiesInTheKernelOnOneFileSystem) {
    TemporaryDirectory messages;
    const SourceSet sources = writeSources(messages.path());

    const Snapshot snapshot(sources.database, messages.path());

    EXPECT_NE(snapshot.copyMethod(), Snapshot::CopyMethod::readWrite);
    for (const auto& [name, bytes] : sources.files) {
        EXPECT_TRUE(readFile(snapshot.directory() / name) == bytes)
            << name << " differs from its source";
    }
}
#endif

#if defined(__linux__)
// The reservation is made only where it was measured to pay (ext4), and never changes the size:
// the copy's length is what was copied.
TEST(ChatDatabaseSnapshot, PreallocatesOnExt4WithoutChangingTheSize) {
    TemporaryDirectory folder;
    struct statfs info {};
    if (::statfs(folder.path().c_str(), &info) != 0 || info.f_type != EXT4_SUPER_MAGIC) {
        GTEST_SKIP() << "the temporary folder is not on ext4";
    }
    const fs::path path = folder / "copy";
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);

    const int result = Snapshot::CopyCalls::standard().preallocate(descriptor, 4 * mebibyte);
    struct stat status {};
    ::fstat(descriptor, &status);
    ::close(descriptor);

    EXPECT_EQ(result, 0) << std::generic_category().message(errno);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_GE(static_cast<std::size_t>(status.st_blocks) * 512, 4 * mebibyte);
}

TEST(ChatDatabaseSnapshot, DoesNotPreallocateOnTmpfs) {
    struct statfs info {};
    if (::statfs("/dev/shm", &info) != 0 || info.f_type != TMPFS_MAGIC) {
        GTEST_SKIP() << "needs a tmpfs at /dev/shm";
    }
    std::string pattern = "/dev/shm/tern-test-XXXXXX";
    const int descriptor = ::mkstemp(pattern.data());
    ASSERT_GE(descriptor, 0);

    const int result = Snapshot::CopyCalls::standard().preallocate(descriptor, 4 * mebibyte);
    const int error = errno;
    struct stat status {};
    ::fstat(descriptor, &status);
    ::close(descriptor);
    ::unlink(pattern.c_str());

    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EOPNOTSUPP);
    EXPECT_EQ(status.st_blocks, 0);
}
#endif

TEST(ChatDatabaseSnapshot, DiskFullDuringTheCopyRemovesTheDirectory) {
    TemporaryDirectory messages;
    TemporaryDirectory snapshots;
    const fs::path source = messages / "chat.db";
    writeFile(source, randomBytes(256 * 1024, 30));

    std::optional<Snapshot::SnapshotError> error;
    {
        const ScopedFileSizeLimit limit(64 * 1024);
        error = attemptSnapshot(source, snapshots.path());
    }

    ASSERT_TRUE(error.has_value()) << "the snapshot succeeded";
    EXPECT_EQ(error->kind(), Kind::copyFailed);
    EXPECT_EQ(error->description(), "Could not copy " + source.string() + ": File too large.");
    EXPECT_TRUE(namesIn(snapshots.path()).empty());
}

TEST(ChatDatabaseSnapshot, FailedSideFileCopyIsDroppedAndTheSnapshotStands) {
    TemporaryDirectory messages;
    TemporaryDirectory snapshots;
    const fs::path source = messages / "chat.db";
    const std::string database = randomBytes(16 * 1024, 31);
    writeFile(source, database);
    writeFile(messages / "chat.db-wal", randomBytes(256 * 1024, 32));
    writeFile(messages / "chat.db-shm", randomBytes(16 * 1024, 33));

    const ScopedFileSizeLimit limit(64 * 1024);
    const Snapshot snapshot(source, snapshots.path());

    // A partial -wal is worse than none: SQLite would replay part of a transaction log.
    EXPECT_EQ(namesIn(snapshot.directory()), (std::set<std::string>{"chat.db", "chat.db-shm"}));
    EXPECT_TRUE(readFile(snapshot.databasePath()) == database);
}

// ---------------------------------------------------------------------------------------------
// SQLite sees what Messages has not checkpointed yet

class SQLiteConnection {
public:
    SQLiteConnection(const fs::path& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(m_db);
        }
    }
    ~SQLiteConnection() { sqlite3_close(m_db); }
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    void execute(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (message ? message : "?");
        }
        sqlite3_free(message);
    }

    std::string text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string result = "<error>";
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        } else {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
        }
        sqlite3_finalize(statement);
        return result;
    }

private:
    sqlite3* m_db = nullptr;
};

TEST(ChatDatabaseSnapshot, SnapshotIncludesRowsOnlyInTheWriteAheadLog) {
    TemporaryDirectory messages;
    TemporaryDirectory snapshots;
    const fs::path source = messages / "chat.db";

    // The writer stays open, as Messages does, so its -wal and -shm stay in place.
    SQLiteConnection writer(source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    writer.execute("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                   "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT);"
                   "INSERT INTO message(text) VALUES ('fake one'), ('fake two'), ('fake three');"
                   "PRAGMA wal_checkpoint(TRUNCATE);"
                   "INSERT INTO message(text) VALUES ('fake four'), ('fake five');");
    ASSERT_GT(fs::file_size(messages / "chat.db-wal"), 0u);
    ASSERT_TRUE(fs::exists(messages / "chat.db-shm"));

    const Snapshot snapshot(source, snapshots.path());

    {
        SQLiteConnection reader(snapshot.databasePath(), SQLITE_OPEN_READONLY);
        EXPECT_EQ(reader.text("SELECT count(*) FROM message"), "5");
        EXPECT_EQ(reader.text("SELECT text FROM message WHERE ROWID = 5"), "fake five");
        EXPECT_EQ(reader.text("PRAGMA quick_check"), "ok");
    }

    // The control: without its side files the main file alone holds only the checkpointed rows,
    // so the count above shows the side files were copied.
    TemporaryDirectory control;
    fs::copy_file(source, control / "chat.db");
    SQLiteConnection mainOnly(control / "chat.db", SQLITE_OPEN_READWRITE);
    EXPECT_EQ(mainOnly.text("SELECT count(*) FROM message"), "3");
}

// ---------------------------------------------------------------------------------------------
// The private directory

class ChatDatabaseSnapshotDirectory : public ::testing::Test {
protected:
    void SetUp() override { writeFile(m_source, randomBytes(8192, 40)); }

    TemporaryDirectory m_messages;
    TemporaryDirectory m_snapshots;
    fs::path m_source = m_messages / "chat.db";
};

TEST_F(ChatDatabaseSnapshotDirectory, IsUserOnlyWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
        const ScopedUmask umask(mask);
        const Snapshot snapshot(m_source, m_snapshots.path());

        EXPECT_EQ(snapshot.directory().parent_path(), m_snapshots.path());
        EXPECT_TRUE(std::regex_match(
            snapshot.directory().filename().string(),
            std::regex("veriredar-evezez-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                       "[0-9A-F]{12}")))
            << snapshot.directory();
        EXPECT_EQ(permissionsOf(snapshot.directory()), 0700u);
        EXPECT_EQ(permissionsOf(snapshot.databasePath()) & 0077, 0u);
    }
}

TEST_F(ChatDatabaseSnapshotDirectory, IsRemovedWithEverythingInItOnRelease) {
    fs::path directory;
    {
        const Snapshot snapshot(m_source, m_snapshots.path());
        directory = snapshot.directory();
        ASSERT_TRUE(fs::is_directory(directory));
        // What SQLite leaves next to a copy it opened.
        writeFile(directory / "chat.db-journal", "x");
    }
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(namesIn(m_snapshots.path()).empty());
}

TEST_F(ChatDatabaseSnapshotDirectory, ReleaseCopesWithADirectoryAlreadyGone) {
    const Snapshot snapshot(m_source, m_snapshots.path());
    // A start-up clean-up running while a snapshot is alive takes it too.
    EXPECT_EQ(Snapshot::removeLeftovers(m_snapshots.path()), 1u);
    EXPECT_FALSE(fs::exists(snapshot.directory()));
}

TEST_F(ChatDatabaseSnapshotDirectory, EachSnapshotHasItsOwn) {
    const Snapshot first(m_source, m_snapshots.path());
    const Snapshot second(m_source, m_snapshots.path());

    EXPECT_NE(first.directory(), second.directory());
    for (const Snapshot* snapshot : {&first, &second}) {
        EXPECT_TRUE(snapshot->directory().filename().string().starts_with("veriredar-evezez-"));
        EXPECT_EQ(readFile(snapshot->databasePath()), readFile(m_source));
    }
    EXPECT_EQ(namesIn(m_snapshots.path()).size(), 2u);
}

TEST_F(ChatDatabaseSnapshotDirectory, MissingTemporaryDirectoriesAreCreatedUserOnly) {
    const fs::path temporary = m_snapshots / "missing" / "too";

    const Snapshot snapshot(m_source, temporary);

    EXPECT_EQ(snapshot.directory().parent_path(), temporary);
    EXPECT_EQ(permissionsOf(m_snapshots / "missing"), 0700u);
    EXPECT_EQ(permissionsOf(temporary), 0700u);
}

TEST_F(ChatDatabaseSnapshotDirectory, CreationFailureRaisesTheFileSystemErrorUnwrapped) {
    const fs::path file = m_snapshots / "not-a-folder";
    writeFile(file, "x");
    struct Case {
        fs::path temporary;
        std::string failingFolder; // regular expression
    };
    for (const auto& [temporary, failingFolder] :
         {Case{file, file.string() + "/veriredar-evezez-[0-9A-F-]{36}"},
          Case{file / "below", (file / "below").string()}}) {
        SCOPED_TRACE(temporary);
        std::string description;
        try {
            const Snapshot snapshot(m_source, temporary);
            description = "the snapshot succeeded";
        } catch (const Snapshot::SnapshotError& error) {
            description = "unexpected SnapshotError: " + error.description();
        } catch (const FileSystemError& error) {
            description = error.description();
        }
        EXPECT_TRUE(std::regex_match(
            description,
            std::regex("Could not create the folder " + failingFolder + ": Not a directory\\.")))
            << description;
    }
    EXPECT_EQ(namesIn(m_snapshots.path()), std::set<std::string>{"not-a-folder"});
}

TEST_F(ChatDatabaseSnapshotDirectory, DefaultsToTheTemporaryDirectoryOfTheEnvironment) {
    const ScopedEnvironment tmpdir("TMPDIR", m_snapshots.path().string());
    const Snapshot snapshot(m_source);
    EXPECT_EQ(snapshot.directory().parent_path(), m_snapshots.path());
}

struct EnvironmentCase {
    std::string name;
    std::optional<std::string> value;
    fs::path expected; // empty: from the user database
};

class TemporaryDirectoryTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(TemporaryDirectoryTest, ComesFromTmpdirWhenSet) {
    const ScopedEnvironment tmpdir("TMPDIR", GetParam().value);
    EXPECT_EQ(Snapshot::temporaryDirectory(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ChatDatabaseSnapshot, TemporaryDirectoryTest,
                         ::testing::Values(EnvironmentCase{"set", "/var/tmp/fake-user",
                                                           "/var/tmp/fake-user"},
                                           EnvironmentCase{"empty", "", "/tmp"},
                                           EnvironmentCase{"unset", std::nullopt, "/tmp"}),
                         CaseName());

class DefaultSourcePathTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(DefaultSourcePathTest, IsTheMessagesDatabaseInTheHomeDirectory) {
    fs::path expected = GetParam().expected;
    if (expected.empty()) {
        const passwd* entry = ::getpwuid(::getuid());
        ASSERT_NE(entry, nullptr);
        expected = fs::path(entry->pw_dir) / "Library/Messages/chat.db";
    }
    const ScopedEnvironment home("HOME", GetParam().value);
    EXPECT_EQ(Snapshot::defaultSourcePath(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ChatDatabaseSnapshot, DefaultSourcePathTest,
    ::testing::Values(EnvironmentCase{"home", "/home/fake-user",
                                      "/home/fake-user/Library/Messages/chat.db"},
                      EnvironmentCase{"homeWithTrailingSeparator", "/home/fake-user/",
                                      "/home/fake-user/Library/Messages/chat.db"},
                      EnvironmentCase{"emptyHome", "", {}},
                      EnvironmentCase{"noHome", std::nullopt, {}}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Left-overs of earlier runs

TEST(ChatDatabaseSnapshot, RemoveLeftoversTakesOnlyThisUsersPrefixedDirectories) {
    TemporaryDirectory temporary;
    TemporaryDirectory outside;
    writeFile(outside / "keep.txt", "fake");

    fs::create_directories(temporary / "veriredar-evezez-1" / "nested");
    writeFile(temporary / "veriredar-evezez-1" / "chat.db", "fake");
    writeFile(temporary / "veriredar-evezez-1" / "nested" / "chat.db-wal", "fake");
    fs::create_symlink(outside / "keep.txt", temporary / "veriredar-evezez-1" / "link");
    fs::create_directory(temporary / "veriredar-evezez-2");
    fs::create_directory(temporary / "other-folder");
    writeFile(temporary / "veriredar-evezez-file", "fake");
    fs::create_directory_symlink(outside.path(), temporary / "veriredar-evezez-link");
    std::set<std::string> kept{"other-folder", "veriredar-evezez-file", "veriredar-evezez-link"};

    // Another user's: only root can hand a directory over, so the case exists only there.
    const fs::path foreign = temporary / "veriredar-evezez-foreign";
    fs::create_directory(foreign);
    const uid_t otherUser = ::getuid() == 65534 ? 65533 : 65534;
    if (::chown(foreign.c_str(), otherUser, static_cast<gid_t>(-1)) == 0) {
        kept.insert(foreign.filename().string());
    } else {
        fs::remove(foreign);
    }

    EXPECT_EQ(Snapshot::removeLeftovers(temporary.path()), 2u);
    EXPECT_EQ(namesIn(temporary.path()), kept);
    EXPECT_EQ(readFile(outside / "keep.txt"), "fake");
    EXPECT_EQ(namesIn(outside.path()), std::set<std::string>{"keep.txt"});
}

TEST(ChatDatabaseSnapshot, RemoveLeftoversOfAMissingDirectoryIsNothing) {
    TemporaryDirectory temporary;
    EXPECT_EQ(Snapshot::removeLeftovers(temporary / "missing"), 0u);
}

} // namespace
} // namespace tern
