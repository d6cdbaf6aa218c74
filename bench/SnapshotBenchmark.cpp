// Times ChatDatabaseSnapshot against `cp --reflink=auto` on the same large file, alternating the
// two in one run so that both see the same page cache and the same disk.
//
//   vuvo-bench-snapshot [--size BYTES] [--rounds N] [--dir DIR] [--file PATH]
//
// Without --file a file of random bytes (1 GiB by default) is written into a fresh folder in DIR
// ($TMPDIR, else /tmp). Copies go to the same folder, which is removed at the end. The source is
// read through once first; the page cache cannot be dropped without privileges, so every round
// copies from a warm cache. The snapshot's time runs from its constructor to the end of the copy,
// not its removal; cp's includes starting the process.

#include "core/messages/ChatDatabaseSnapshot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tern::ChatDatabaseSnapshot;

constexpr std::size_t bufferSize = std::size_t{1} << 20;

struct Options {
    std::uint64_t size = std::uint64_t{1} << 30;
    int rounds = 5;
    fs::path directory = ChatDatabaseSnapshot::temporaryDirectory();
    std::optional<fs::path> file;
};

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::generic_category().message(error) + ".");
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (i + 1 >= argc) {
            throw std::runtime_error("Missing value after " + std::string(argument) + ".");
        }
        const char* value = argv[++i];
        if (argument == "--size") {
            options.size = std::stoull(value);
        } else if (argument == "--rounds") {
            options.rounds = std::max(1, std::stoi(value));
        } else if (argument == "--dir") {
            options.directory = value;
        } else if (argument == "--file") {
            options.file = value;
        } else {
            throw std::runtime_error("Unknown option " + std::string(argument) +
                                     "; use --size BYTES, --rounds N, --dir DIR, --file PATH.");
        }
    }
    return options;
}

// The work folder and everything in it goes away however the run ends.
class WorkDirectory {
public:
    explicit WorkDirectory(const fs::path& parent) {
        std::string pattern = (parent / "vuvo-bench-snapshot-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail("Could not create a folder in " + parent.string(), errno);
        }
        m_path = pattern;
    }
    ~WorkDirectory() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Random bytes so that no layer below can compress or deduplicate them.
void writeRandomFile(const fs::path& path, std::uint64_t size) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        fail("Could not create " + path.string(), errno);
    }
    std::vector<std::uint64_t> buffer(bufferSize / sizeof(std::uint64_t));
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::uint64_t remaining = size; remaining > 0;) {
        for (auto& word : buffer) { // splitmix64
            std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
            word = z ^ (z >> 31);
        }
        const auto* bytes = reinterpret_cast<const char*>(buffer.data());
        std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bufferSize));
        while (chunk > 0) {
            const ssize_t written = ::write(descriptor, bytes, chunk);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int error = errno;
                ::close(descriptor);
                fail("Could not write " + path.string(), error);
            }
            bytes += written;
            chunk -= static_cast<std::size_t>(written);
            remaining -= static_cast<std::uint64_t>(written);
        }
    }
    if (::close(descriptor) != 0) {
        fail("Could not write " + path.string(), errno);
    }
}

double readThrough(const fs::path& path) {
    const auto start = Clock::now();
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        fail("Could not open " + path.string(), errno);
    }
    std::vector<char> buffer(bufferSize);
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got == 0) {
            break;
        }
        if (got < 0 && errno != EINTR) {
            const int error = errno;
            ::close(descriptor);
            fail("Could not read " + path.string(), error);
        }
    }
    ::close(descriptor);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double timeSnapshot(const fs::path& source, const fs::path& directory,
                    ChatDatabaseSnapshot::CopyMethod& method) {
    const auto start = Clock::now();
    auto snapshot = std::make_unique<ChatDatabaseSnapshot>(source, directory);
    const double elapsed = seconds(start);
    method = snapshot->copyMethod();
    if (fs::file_size(snapshot->databasePath()) != fs::file_size(source)) {
        throw std::runtime_error("The snapshot's copy does not have the source's size.");
    }
    return elapsed;
}

double timeCp(const fs::path& source, const fs::path& destination) {
    std::string program = "cp";
    std::string reflink = "--reflink=auto";
    std::string from = source.string();
    std::string to = destination.string();
    char* arguments[] = {program.data(), reflink.data(), from.data(), to.data(), nullptr};

    const auto start = Clock::now();
    pid_t child = 0;
    if (const int error = ::posix_spawnp(&child, "cp", nullptr, nullptr, arguments, environ);
        error != 0) {
        fail("Could not start cp", error);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("Could not wait for cp", errno);
        }
    }
    const double elapsed = seconds(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("cp failed.");
    }
    fs::remove(destination);
    return elapsed;
}

std::string fileSystemName(const fs::path& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) {
        return "unknown";
    }
    // The names `stat -f -c %T` prints.
    switch (static_cast<std::uint64_t>(info.f_type)) {
    case 0xEF53:
        return "ext2/ext3";
    case 0x58465342:
        return "xfs";
    case 0x9123683E:
        return "btrfs";
    case 0x01021994:
        return "tmpfs";
    case 0x794C7630:
        return "overlayfs";
    case 0x2FC12FC1:
        return "zfs";
    case 0x6969:
        return "nfs";
    case 0x65735546:
        return "fuseblk";
    default: {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
        return hex;
    }
    }
}

struct Figures {
    double median = 0;
    double min = 0;
};

Figures summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t middle = samples.size() / 2;
    const double median =
        samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
    return Figures{median, samples.front()};
}

int run(const Options& options) {
    WorkDirectory work(options.directory);
    fs::path source;
    if (options.file) {
        source = *options.file;
    } else {
        source = work.path() / "chat.db";
        const auto start = Clock::now();
        writeRandomFile(source, options.size);
        std::fprintf(stderr, "wrote %llu bytes of random data in %.2f s\n",
                     static_cast<unsigned long long>(options.size), seconds(start));
    }
    const std::uint64_t bytes = fs::file_size(source);
    for (const char* suffix : {"-wal", "-shm"}) {
        if (fs::exists(source.string() + suffix)) {
            std::fprintf(stderr, "note: the snapshot also copies %s%s, cp does not\n",
                         source.c_str(), suffix);
        }
    }
    const double warmSeconds = readThrough(source);

    std::vector<double> snapshotSamples;
    std::vector<double> cpSamples;
    auto method = ChatDatabaseSnapshot::CopyMethod::readWrite;
    for (int round = 0; round < options.rounds; ++round) {
        // Alternate who goes first, so neither always finds the other's writes still in flight.
        const bool snapshotFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == snapshotFirst) {
                snapshotSamples.push_back(timeSnapshot(source, work.path(), method));
            } else {
                cpSamples.push_back(timeCp(source, work.path() / "cp-copy"));
            }
        }
    }

    const Figures snapshot = summarise(snapshotSamples);
    const Figures cp = summarise(cpSamples);
    const std::string fileSystem = fileSystemName(work.path());
    const std::string_view methodName = ChatDatabaseSnapshot::copyMethodName(method);
    const double gibibytes = static_cast<double>(bytes) / static_cast<double>(1ull << 30);

    std::printf("{\"benchmark\":\"snapshot\",\"bytes\":%llu,\"rounds\":%d,\"filesystem\":\"%s\","
                "\"copy_method\":\"%.*s\",\"warm_read_s\":%.4f,"
                "\"snapshot\":{\"median_s\":%.4f,\"min_s\":%.4f},"
                "\"cp_reflink_auto\":{\"median_s\":%.4f,\"min_s\":%.4f},"
                "\"ratio_median\":%.3f,\"ratio_min\":%.3f}\n",
                static_cast<unsigned long long>(bytes), options.rounds, fileSystem.c_str(),
                static_cast<int>(methodName.size()), methodName.data(), warmSeconds,
                snapshot.median, snapshot.min, cp.median, cp.min, snapshot.median / cp.median,
                snapshot.min / cp.min);
    std::printf("%.2f GiB on %s: snapshot (%.*s) median %.3f s, min %.3f s; "
                "cp --reflink=auto median %.3f s, min %.3f s; snapshot/cp %.2fx (median)\n",
                gibibytes, fileSystem.c_str(), static_cast<int>(methodName.size()),
                methodName.data(), snapshot.median, snapshot.min, cp.median, cp.min,
                snapshot.median / cp.median);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vuvo-bench-snapshot: %s\n", error.what());
        return 1;
    }
}
