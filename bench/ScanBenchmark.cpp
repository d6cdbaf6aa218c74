// vuvo-bench-scan: a first scan of a whole Messages database through CollectorService, uploading
// to the reference backend over HTTPS on loopback, on a virtual clock (the pauses between history
// batches cost no time). It reports the upload rate, the CPU time and peak memory of the scan,
// the longest stretch the main thread went without running its event loop (the longest interval
// between the ticks of a 1 ms timer), and, for comparison, the CPU time of `vuvo-collect` walking
// the same database.
//
// With --panel on or closed the scan is the agent's own: an app model signed in to the backend,
// with the agent's user interface (status icon and panel) over it, runs its first scan from its
// scan loop. With on the status panel is open during the whole scan, so that the gaps include
// what the panel does for every change the model announces (it needs a display: an X server, or
// QT_QPA_PLATFORM=offscreen); with closed it is not shown, which is the same scan to compare with.
//
// With --disk-writer on a child process writes and fsyncs a large file next to the settings file
// for the whole scan, the disk load under which syncing the settings on the main thread stalled
// it.
//
// The reference backend decodes and stores every record in SQLite, which costs about as much as
// producing them. With --server separate it runs in a child process, so that this process's CPU
// time and peak memory are the client's alone; with --server in-process (the default) they
// include the backend's. --server-cpus puts that child on CPUs of its own: sharing the client's,
// its threads (which work harder than the client) evict the client's caches at every switch and
// make the client's own work dearer than the same work in the vuvo-collect walk, which runs alone.

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/backend/NetworkThread.h"
#include "VuvoVuvad/backend/TLSTrust.h"
#include "VuvoVuvad/collection/CollectorService.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/config/InfoDictionary.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/ui/UserInterface.h"
#include "VuvoVuvad/ui/tray/PanelHost.h"
#include "VuvoVuvad/ui/tray/StatusArea.h"
#include "core/messages/CollectionPreferences.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "devserver/DevServer.h"
#include "tests/app/support/InMemoryAddressBook.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/InMemorySettingsStore.h"
#include "tests/app/support/VirtualClock.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view usageText =
    "usage: vuvo-bench-scan --db PATH [--mode withBodies|metadataOnly]\n"
    "                       [--server in-process|separate] [--settings file|memory]\n"
    "                       [--collect PATH|none] [--disk-writer on|off] [--ticker on|off]\n"
    "                       [--panel on|closed|off] [--server-cpus LIST]\n"
    "                       [--upload-thread on|off]\n"
    "  --mode      collection mode of the scan and of the vuvo-collect walk (default withBodies)\n"
    "  --server    where the reference backend runs (default in-process)\n"
    "  --settings  cursors in a settings file, as the application keeps them, or in memory\n"
    "              (default file)\n"
    "  --collect   the vuvo-collect binary to compare with (default: the one of this build)\n"
    "  --disk-writer  a child process writing and fsyncing a large file in the settings file's\n"
    "              folder during the scan (default off)\n"
    "  --ticker    the 1 ms timer that measures the main thread (default on); off measures the\n"
    "              client's CPU without the timer's own thousand wake-ups a second\n"
    "  --panel     on: the agent's app model runs the scan with its status panel open; closed:\n"
    "              the same with the panel not shown; off: the collector service alone (default)\n"
    "  --server-cpus  with --server separate, the CPUs the backend's process runs on, as\n"
    "              taskset takes them (e.g. 8-11 or 8,9,12); default: the benchmark's own\n"
    "  --upload-thread  with --panel off, the uploads sent from a network thread of their own, as\n"
    "              the agent sends them (on, the default), or from the main thread (off)\n";

struct Settings {
    fs::path database;
    tern::CollectionMode mode = tern::CollectionMode::withBodies;
    bool separateServer = false;
    bool settingsFile = true;
    std::string collect = VUVO_COLLECT_PATH;
    bool diskWriter = false;
    bool ticker = true;
    // Through the app model, with its user interface, and whether its panel is open.
    bool model = false;
    bool panel = false;
    std::optional<cpu_set_t> serverCPUs;
    bool uploadThread = true;
};

// "8-11", "8,9,12" or a mix; no value when the text is anything else.
std::optional<cpu_set_t> parseCPUs(std::string_view text) {
    cpu_set_t set;
    CPU_ZERO(&set);
    bool any = false;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t dash = item.find('-');
        const auto number = [](std::string_view digits) -> std::optional<int> {
            if (digits.empty() || digits.size() > 4 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos) {
                return std::nullopt;
            }
            return std::stoi(std::string(digits));
        };
        const std::optional<int> first = number(item.substr(0, dash));
        const std::optional<int> last =
            dash == std::string_view::npos ? first : number(item.substr(dash + 1));
        if (!first || !last || *first > *last || *last >= CPU_SETSIZE) {
            return std::nullopt;
        }
        for (int cpu = *first; cpu <= *last; ++cpu) {
            CPU_SET(cpu, &set);
        }
        any = true;
    }
    if (!any) {
        return std::nullopt;
    }
    return set;
}

std::optional<Settings> parse(int argc, char** argv) {
    Settings settings;
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        if (i + 1 >= arguments.size()) {
            return std::nullopt;
        }
        const std::string_view value = arguments[++i];
        if (name == "--db") {
            settings.database = std::string(value);
        } else if (name == "--mode") {
            const auto mode = tern::collectionModeFromString(value);
            if (!mode) {
                return std::nullopt;
            }
            settings.mode = *mode;
        } else if (name == "--server" && (value == "in-process" || value == "separate")) {
            settings.separateServer = value == "separate";
        } else if (name == "--settings" && (value == "file" || value == "memory")) {
            settings.settingsFile = value == "file";
        } else if (name == "--collect") {
            settings.collect = std::string(value);
        } else if (name == "--disk-writer" && (value == "on" || value == "off")) {
            settings.diskWriter = value == "on";
        } else if (name == "--ticker" && (value == "on" || value == "off")) {
            settings.ticker = value == "on";
        } else if (name == "--panel" && (value == "on" || value == "closed" || value == "off")) {
            settings.model = value != "off";
            settings.panel = value == "on";
        } else if (name == "--upload-thread" && (value == "on" || value == "off")) {
            settings.uploadThread = value == "on";
        } else if (name == "--server-cpus") {
            settings.serverCPUs = parseCPUs(value);
            if (!settings.serverCPUs) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (settings.database.empty() || (settings.serverCPUs && !settings.separateServer)) {
        return std::nullopt;
    }
    return settings;
}

double seconds(const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

double cpuSeconds(const rusage& usage) {
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

rusage threadUsage() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage;
}

rusage selfUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

// --- the backend in a child process ------------------------------------------------------------

struct ServerAddress {
    std::string baseURL;
    std::string caFile;
    std::string token;
};

struct ChildServer {
    pid_t pid = -1;
    int stopWrite = -1;
};

bool writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string readLine(FILE* stream) {
    std::string line;
    for (int c = std::fgetc(stream); c != EOF && c != '\n'; c = std::fgetc(stream)) {
        line.push_back(static_cast<char>(c));
    }
    return line;
}

// Forked before this process starts any thread. The child serves until the parent closes the
// stop pipe.
std::optional<ServerAddress> startChildServer(ChildServer& child,
                                              const std::optional<cpu_set_t>& cpus) {
    int addressPipe[2];
    int stopPipe[2];
    if (pipe(addressPipe) != 0 || pipe(stopPipe) != 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        close(addressPipe[0]);
        close(stopPipe[1]);
        // Before the backend starts its threads, which inherit it.
        if (cpus && sched_setaffinity(0, sizeof(cpu_set_t), &*cpus) != 0) {
            std::fprintf(stderr, "the reference backend's CPUs could not be set\n");
            _exit(1);
        }
        int status = 0;
        try {
            vuvo::devserver::DevServer server(vuvo::devserver::DevServer::Options{});
            server.start();
            writeLine(addressPipe[1], server.baseURL());
            writeLine(addressPipe[1], server.caCertificateFile().string());
            writeLine(addressPipe[1], server.issueToken("bench"));
            close(addressPipe[1]);
            char byte = 0;
            while (read(stopPipe[0], &byte, 1) > 0) {
            }
            server.stop();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "the reference backend failed: %s\n", error.what());
            status = 1;
        }
        std::fflush(nullptr);
        _exit(status);
    }
    close(addressPipe[1]);
    close(stopPipe[0]);
    child.pid = pid;
    child.stopWrite = stopPipe[1];
    FILE* stream = fdopen(addressPipe[0], "r");
    ServerAddress address{readLine(stream), readLine(stream), readLine(stream)};
    std::fclose(stream);
    if (address.token.empty()) {
        return std::nullopt;
    }
    return address;
}

rusage stopChildServer(ChildServer& child) {
    rusage usage{};
    close(child.stopWrite);
    int status = 0;
    wait4(child.pid, &status, 0, &usage);
    return usage;
}

// --- the vuvo-collect walk ---------------------------------------------------------------------

struct Walk {
    double seconds = 0;
    double cpuSeconds = 0;
    long maxRSSKiB = 0;
    int status = -1;
};

Walk walkWithCollect(const Settings& settings) {
    Walk walk;
    std::vector<std::string> arguments{settings.collect, "--db", settings.database.string(),
                                       "--mode", std::string(tern::toString(settings.mode))};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto started = Clock::now();
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, settings.collect.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return walk;
    }
    rusage usage{};
    int status = 0;
    wait4(pid, &status, 0, &usage);
    walk.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    walk.cpuSeconds = cpuSeconds(usage);
    walk.maxRSSKiB = usage.ru_maxrss;
    walk.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return walk;
}

// --- encoding one upload ----------------------------------------------------------------------

struct EncodingFigures {
    std::size_t records = 0;
    std::size_t bytes = 0;
    double medianMs = 0;
    double longestMs = 0;
    // The same body built as a tree of nlohmann::json values and dumped, as it was before.
    double treeMedianMs = 0;
};

double threadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The worker's cost of one upload body: the newest full batch of the database (read directly
// from it, as the first history batch is), encoded by IngestClient::encodePayload 200 times,
// each timed by the thread's CPU clock.
EncodingFigures measureEncoding(const Settings& settings) {
    const tern::SQLiteDatabase database(settings.database.string());
    tern::MessagesCollector collector(database);
    const tern::MessagesCollector::Batch batch = collector.collectBackfill(
        std::numeric_limits<std::int64_t>::max(),
        {settings.mode, tern::ThreadScope::allThreads, vuvo::CollectorService::batchLimit, {}});
    std::vector<double> times;
    EncodingFigures figures;
    figures.records = batch.records.size();
    for (int round = 0; round < 200; ++round) {
        const double start = threadMilliseconds();
        const auto payload =
            vuvo::IngestClient::encodePayload(batch.records, batch.highWatermark, "mac/0.0.0");
        times.push_back(threadMilliseconds() - start);
        figures.bytes = payload ? static_cast<std::size_t>(payload->bytes.size()) : 0;
    }
    std::vector<double> treeTimes;
    for (int round = 0; round < 21; ++round) {
        const double start = threadMilliseconds();
        nlohmann::ordered_json records = nlohmann::ordered_json::array();
        for (const tern::MessageRecord& record : batch.records) {
            records.push_back(record.toJSON());
        }
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["source"] = "imessage";
        payload["client"] = "mac/0.0.0";
        payload["records"] = std::move(records);
        payload["watermark"] = batch.highWatermark;
        const std::string text = payload.dump();
        treeTimes.push_back(threadMilliseconds() - start);
    }
    std::sort(treeTimes.begin(), treeTimes.end());
    figures.treeMedianMs = treeTimes[treeTimes.size() / 2];
    std::sort(times.begin(), times.end());
    figures.medianMs = times[times.size() / 2];
    figures.longestMs = times.back();
    return figures;
}

// --- the parallel disk writer ------------------------------------------------------------------

// What the writer has done, in memory shared with it.
struct DiskWriterCounters {
    std::atomic<std::int64_t> mebibytes{0};
    std::atomic<std::int64_t> fsyncs{0};
};

struct DiskWriter {
    pid_t pid = -1;
    DiskWriterCounters* counters = nullptr;
    fs::path file;
};

constexpr std::size_t writerChunk = 1 << 20;
constexpr std::int64_t writerChunksPerSync = 8;
constexpr std::int64_t writerFileMebibytes = 1024;

// A child that writes 1 MiB at a time to `file`, fsyncs every 8 MiB and starts the file over at
// 1 GiB, until it is killed. It is forked while this process has threads, so it does nothing but
// system calls.
std::optional<DiskWriter> startDiskWriter(const fs::path& file) {
    void* shared = mmap(nullptr, sizeof(DiskWriterCounters), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return std::nullopt;
    }
    auto* counters = new (shared) DiskWriterCounters;
    std::vector<char> chunk(writerChunk, 'x');
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fd);
        return std::nullopt;
    }
    if (pid == 0) {
        for (std::int64_t written = 1;; ++written) {
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                _exit(1);
            }
            counters->mebibytes.fetch_add(1, std::memory_order_relaxed);
            if (written % writerChunksPerSync == 0) {
                fsync(fd);
                counters->fsyncs.fetch_add(1, std::memory_order_relaxed);
            }
            if (written % writerFileMebibytes == 0) {
                // As with a failed write, the writer stops rather than fill the disk.
                if (ftruncate(fd, 0) != 0) {
                    _exit(1);
                }
                lseek(fd, 0, SEEK_SET);
            }
        }
    }
    close(fd);
    return DiskWriter{pid, counters, file};
}

void stopDiskWriter(DiskWriter& writer) {
    kill(writer.pid, SIGKILL);
    waitpid(writer.pid, nullptr, 0);
    fs::remove(writer.file);
}

// The calling thread's time on a CPU and waiting for one (nanoseconds each, from the scheduler's
// statistics); both zero when they cannot be read.
class ThreadSchedule {
public:
    ThreadSchedule()
        : m_fd(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~ThreadSchedule() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    ThreadSchedule(const ThreadSchedule&) = delete;
    ThreadSchedule& operator=(const ThreadSchedule&) = delete;

    std::pair<std::int64_t, std::int64_t> read() const {
        char text[128] = {};
        if (m_fd < 0 || pread(m_fd, text, sizeof text - 1, 0) <= 0) {
            return {0, 0};
        }
        long long running = 0;
        long long waiting = 0;
        if (std::sscanf(text, "%lld %lld", &running, &waiting) != 2) {
            return {0, 0};
        }
        return {running, waiting};
    }

private:
    int m_fd;
};

// Each thread's time on a CPU so far (the scheduler's figure, /proc/self/task/*/schedstat) in
// nanoseconds, added up by thread name: the main thread, the worker pool, the uploads' network
// thread, Qt's HTTP thread.
std::map<std::string, std::int64_t> threadTimesByName() {
    std::map<std::string, std::int64_t> times;
    std::error_code error;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream commFile(task.path() / "comm");
        std::ifstream schedFile(task.path() / "schedstat");
        std::string name;
        long long running = 0;
        if (std::getline(commFile, name) && (schedFile >> running)) {
            if (task.path().filename() == std::to_string(getpid())) {
                name = "main";
            }
            times[name] += running;
        }
    }
    return times;
}

// CPU time the hypervisor took from this machine's virtual CPUs (the "steal" of /proc/stat, all
// CPUs together), in seconds; zero when it cannot be read. A virtual CPU taken away late-wakes
// the threads that sleep on it and stretches the time of those that run on it.
double stolenSeconds() {
    FILE* stat = std::fopen("/proc/stat", "r");
    if (stat == nullptr) {
        return 0;
    }
    unsigned long long values[8] = {};
    const int read =
        std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &values[0], &values[1],
                    &values[2], &values[3], &values[4], &values[5], &values[6], &values[7]);
    std::fclose(stat);
    if (read != 8) {
        return 0;
    }
    return static_cast<double>(values[7]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// --- the scan ----------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> answerToken(QString token) {
    co_return token;
}

class CountingSink final : public vuvo::LogSink {
public:
    void write(vuvo::LogLevel level, const QString&, const QString& message) override {
        ++m_entries;
        if (level != vuvo::LogLevel::info) {
            std::cerr << "  log (" << vuvo::toString(level).toStdString()
                      << "): " << message.toStdString() << '\n';
        }
    }
    int entries() const { return m_entries; }

private:
    int m_entries = 0;
};

struct LongGap {
    // Seconds into the scan when it ended.
    double at = 0;
    double milliseconds = 0;
    // The main thread's CPU time during the gap: close to the gap when it was computing, near
    // zero when it was waiting (for the disk, a lock, a page) or not scheduled.
    double cpuMilliseconds = 0;
    // How long it was ready to run but had no CPU (the scheduler's run delay): the machine's
    // load, not this program's work. The rest of the gap it was asleep or blocked.
    double runDelayMilliseconds = 0;
    long voluntarySwitches = 0;
    long involuntarySwitches = 0;
    long majorFaults = 0;
};

struct ScanFigures {
    std::optional<vuvo::ScanSummary> summary;
    double seconds = 0;
    double cpuSeconds = 0;
    // Of the main thread alone: encoding uploads, reading answers, the cursor writes.
    double mainThreadCpuSeconds = 0;
    long maxRSSKiB = 0;
    // Intervals between the ticks of the 1 ms timer, in microseconds.
    std::vector<std::int32_t> gaps;
    // The same less the time the main thread was ready to run but had no CPU: what this process
    // itself kept the event loop from doing.
    std::vector<std::int32_t> ownGaps;
    // Each gap of 16 ms or more: when it ended, how long it was and what the main thread did
    // meanwhile.
    std::vector<LongGap> longGaps;
    // Each gap of which 8 ms or more (half a frame) remain less the waits for a CPU: what the
    // program itself held the event loop for, and how (computing, or asleep in a call).
    std::vector<LongGap> ownLongGaps;
    // The main thread's time on a CPU between two ticks (the scheduler's figure): the longest
    // stretch of work the event loop did at once, and how many stretches exceeded 1 ms.
    std::int64_t longestBusyMicros = 0;
    std::size_t busyOver1ms = 0;
    // The first of those stretches: seconds into the scan when each ended, and its length in ms.
    std::vector<std::pair<double, double>> busyStretches;
    std::int64_t last24Hours = 0;
    // What the parallel disk writer did during the scan.
    std::int64_t writerMebibytes = 0;
    std::int64_t writerFsyncs = 0;
    // CPU time the hypervisor took from the machine during the scan (stolenSeconds()).
    double stolenSeconds = 0;
    // Each kind of thread's CPU seconds during the scan (threadTimesByName()).
    std::map<std::string, double> threadSeconds;
};

// The timer's period, and the gap from which a frame at 60 Hz would be late.
constexpr std::chrono::milliseconds tickInterval{1};
constexpr std::chrono::milliseconds frameBudget{16};
constexpr std::int64_t ownGapWorthShowingMicros = 8'000;

struct GapFigures {
    double longestMs = 0;
    double p999Ms = 0;
    double p99Ms = 0;
    std::size_t atLeast16ms = 0;
    std::size_t atLeast50ms = 0;
};

GapFigures gapFigures(std::vector<std::int32_t> gaps) {
    GapFigures figures;
    if (gaps.empty()) {
        return figures;
    }
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&gaps](double fraction) {
        const auto index =
            static_cast<std::size_t>(fraction * static_cast<double>(gaps.size() - 1));
        return static_cast<double>(gaps[index]) / 1000.0;
    };
    figures.longestMs = static_cast<double>(gaps.back()) / 1000.0;
    figures.p999Ms = at(0.999);
    figures.p99Ms = at(0.99);
    const auto countFrom = [&gaps](std::int32_t micros) {
        return static_cast<std::size_t>(gaps.end() -
                                        std::lower_bound(gaps.begin(), gaps.end(), micros));
    };
    figures.atLeast16ms = countFrom(16'000);
    figures.atLeast50ms = countFrom(50'000);
    return figures;
}

QCoro::Task<void> scanOnce(vuvo::CollectorService& service, tern::CollectionMode mode,
                           ScanFigures* figures) {
    figures->summary =
        co_await service.runScan(mode, tern::ThreadScope::allThreads, {}, std::nullopt, {});
    QCoreApplication::quit();
}

// The web site's sign-in page, loaded as the person's browser would, its redirect handed to the
// sign-in as the second copy started by the browser would hand it.
QCoro::Task<void> followSignInPage(QNetworkAccessManager* network, vuvo::AuthService* auth,
                                   QUrl page) {
    QNetworkRequest request(page);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        network->get(request), [](QNetworkReply* answer) { answer->deleteLater(); });
    co_await reply.get();
    const QUrl callback = QUrl::fromEncoded(reply->rawHeader("Location"), QUrl::StrictMode);
    if (!callback.isValid() || !auth->deliverCallback(callback)) {
        std::cerr << "vuvo-bench-scan: the sign-in page did not redirect to the agent\n";
    }
}

// The agent's own scan: its app model over the reference backend, signed in through the web
// site's sign-in page, with the agent's user interface over it. The model starts paused, so that
// nothing is scanned before the measured part; run() lifts the pause and the scan loop's first
// scan is the one measured.
class AgentScan {
public:
    AgentScan(const Settings& settings, const ServerAddress& address,
              vuvo::DurableDefaults& defaults, vuvo::VirtualClock& clock, vuvo::LogSink& log,
              QNetworkAccessManager& network, const fs::path& snapshots)
        : m_settings(settings)
        , m_clock(&clock)
        , m_network(&network) {
        tern::CollectionPreferences preferences(defaults);
        preferences.setMode(settings.mode);
        preferences.setScope(tern::ThreadScope::allThreads);
        defaults.setBoolean(vuvo::CollectorService::pausedKey, true);

        const QString baseURL = QString::fromStdString(address.baseURL);
        auto addressBook = std::make_unique<vuvo::InMemoryAddressBook>();
        addressBook->setStatus(vuvo::AddressBook::Status::authorized);
        vuvo::AppModel::Dependencies with;
        with.settings = &defaults;
        with.keychain = &m_keychain;
        with.network = &network;
        with.clock = &clock;
        with.logSink = &log;
        with.apiBaseURL = baseURL;
        with.webBaseURL = baseURL;
        with.auth.identityEndpoints = vuvo::FirebaseIdentity::Endpoints{baseURL, baseURL};
        with.auth.openBrowser = [this](const QUrl& page) {
            followSignInPage(m_network, &m_model->auth(), page);
            return true;
        };
        with.auth.openAccountPage = [](const QUrl&) { return true; };
        with.openURL = [](const QUrl&) { return true; };
        with.collection = vuvo::CollectorService::Options{settings.database, snapshots};
        with.addressBook = std::move(addressBook);
        with.quit = [] {};
        m_model = std::make_unique<vuvo::AppModel>(std::move(with));
    }

    ~AgentScan() {
        // The interface goes before the model it shows.
        m_interface.reset();
    }

    AgentScan(const AgentScan&) = delete;
    AgentScan& operator=(const AgentScan&) = delete;

    vuvo::AppModel& model() { return *m_model; }

    // Signs in, builds the user interface and opens the panel (or keeps it closed).
    QCoro::Task<bool> prepare() {
        co_await m_model->auth().waitForStoredSession();
        const vuvo::ActionResult signedIn = co_await m_model->signIn();
        if (signedIn.error || !m_model->auth().isSignedIn()) {
            std::cerr << "vuvo-bench-scan: the agent could not sign in\n";
            co_return false;
        }
        m_interface = std::make_unique<vuvo::UserInterface>(*m_model);
        if (m_settings.panel) {
            m_interface->bringForward();
        } else {
            m_interface->statusArea().panel().hide();
        }
        co_return true;
    }

    // Lifts the pause and waits for the end of the scan it lets the loop run; `ended` runs at
    // once when it has ended, then the model is shut down and the event loop left.
    QCoro::Task<void> run(ScanFigures* figures, std::function<void()> ended) {
        vuvo::CollectorService& collector = m_model->collector();
        m_clock->setAutoAdvance(true);
        m_model->resume();
        bool started = collector.isScanning();
        while (true) {
            const bool scanning =
                co_await qCoro(&collector, &vuvo::CollectorService::isScanningChanged);
            started = started || scanning;
            if (started && !scanning) {
                break;
            }
        }
        ended();
        if (!collector.history().isEmpty()) {
            figures->summary = collector.history().front();
        }
        co_await m_model->shutdown();
        QCoreApplication::quit();
    }

private:
    const Settings& m_settings;
    vuvo::VirtualClock* m_clock;
    QNetworkAccessManager* m_network;
    vuvo::InMemorySecretStore m_keychain;
    std::unique_ptr<vuvo::AppModel> m_model;
    std::unique_ptr<vuvo::UserInterface> m_interface;
};

ScanFigures runScan(const Settings& settings, const ServerAddress& address,
                    vuvo::devserver::DevServer* inProcess, const fs::path& workDirectory) {
    std::unique_ptr<vuvo::DurableDefaults> defaults;
    if (settings.settingsFile) {
        defaults = std::make_unique<vuvo::SettingsStore>(
            QString::fromStdString((workDirectory / "settings.conf").string()));
    } else {
        defaults = std::make_unique<vuvo::InMemorySettingsStore>();
    }
    // Wall time starts now, as the generated history ends today: the last-24-hours count then
    // matches what it would in the application (a few rows, not a year of them).
    vuvo::VirtualClock clock(
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
    // The agent's sign-in waits for the browser on this clock: its time runs by itself only once
    // the sign-in is done (AgentScan::run).
    clock.setAutoAdvance(!settings.model);
    CountingSink log;
    QNetworkAccessManager network;
    const fs::path snapshots = workDirectory / "snapshots";
    fs::create_directories(snapshots);

    // Either the collector service alone, or the agent's app model with its user interface.
    std::unique_ptr<vuvo::WatermarkStore> watermarks;
    std::shared_ptr<vuvo::NetworkThread> uploads;
    std::unique_ptr<vuvo::CollectorService> service;
    std::unique_ptr<AgentScan> agent;
    if (settings.model) {
        agent = std::make_unique<AgentScan>(settings, address, *defaults, clock, log, network,
                                            snapshots);
        bool prepared = false;
        QEventLoop signingIn;
        [](AgentScan* scan, bool* done, QEventLoop* loop) -> QCoro::Task<void> {
            *done = co_await scan->prepare();
            loop->quit();
        }(agent.get(), &prepared, &signingIn);
        signingIn.exec();
        if (!prepared) {
            return ScanFigures{};
        }
        // Shown and painted once (fonts loaded, the window mapped) before the ticks begin, as
        // it is when the person opened it before the scan.
        QEventLoop settle;
        QTimer::singleShot(500, &settle, &QEventLoop::quit);
        settle.exec();
    } else {
        watermarks = std::make_unique<vuvo::WatermarkStore>(*defaults);
        const QString token = QString::fromStdString(address.token);
        vuvo::APIClient api(
            &network, QString::fromStdString(address.baseURL),
            [token] { return answerToken(token); }, 300.0);
        if (settings.uploadThread) {
            uploads = std::make_shared<vuvo::NetworkThread>();
            api = api.onThread(uploads);
        }
        service = std::make_unique<vuvo::CollectorService>(
            *watermarks, vuvo::IngestClient(std::move(api)), *defaults, clock, log,
            vuvo::CollectorService::Options{settings.database, snapshots});
    }

    ScanFigures figures;
    figures.gaps.reserve(1 << 20);
    figures.ownGaps.reserve(1 << 20);
    figures.ownLongGaps.reserve(1 << 12);
    std::optional<DiskWriter> writer;
    if (settings.diskWriter) {
        writer = startDiskWriter(workDirectory / "disk-writer.bin");
        if (!writer) {
            std::cerr << "vuvo-bench-scan: the disk writer did not start\n";
            return figures;
        }
        // Under way before the scan begins.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    const std::int64_t writerMebibytesBefore = writer ? writer->counters->mebibytes.load() : 0;
    const std::int64_t writerFsyncsBefore = writer ? writer->counters->fsyncs.load() : 0;

    const double stolenBefore = stolenSeconds();
    const std::map<std::string, std::int64_t> threadsBefore = threadTimesByName();
    const rusage before = selfUsage();
    const rusage mainBefore = threadUsage();
    const auto started = Clock::now();
    // A tick every millisecond: the interval between two ticks is how long the event loop could
    // not run (plus the period).
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(tickInterval);
    auto lastTick = Clock::now();
    rusage lastTickUsage = threadUsage();
    const ThreadSchedule schedule;
    auto lastSchedule = schedule.read();
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const rusage usage = threadUsage();
        const auto gap = now - lastTick;
        const rusage previous = lastTickUsage;
        const auto scheduled = schedule.read();
        const auto previousSchedule = lastSchedule;
        lastTick = now;
        lastTickUsage = usage;
        lastSchedule = scheduled;
        const std::int64_t gapMicros =
            std::chrono::duration_cast<std::chrono::microseconds>(gap).count();
        const std::int64_t runDelayMicros = (scheduled.second - previousSchedule.second) / 1000;
        const auto micros = [](std::int64_t value) {
            return static_cast<std::int32_t>(
                std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max()));
        };
        figures.gaps.push_back(micros(gapMicros));
        figures.ownGaps.push_back(micros(gapMicros - runDelayMicros));
        const std::int64_t busyMicros = (scheduled.first - previousSchedule.first) / 1000;
        figures.longestBusyMicros = std::max(figures.longestBusyMicros, busyMicros);
        figures.busyOver1ms += busyMicros > 1000 ? 1 : 0;
        if (busyMicros > 1000 && figures.busyStretches.size() < 20) {
            figures.busyStretches.emplace_back(std::chrono::duration<double>(now - started).count(),
                                               static_cast<double>(busyMicros) / 1000.0);
        }
        const bool long16 = gap >= frameBudget;
        const bool ownLong = gapMicros - runDelayMicros >= ownGapWorthShowingMicros;
        if (long16 || ownLong) {
            const LongGap details{
                std::chrono::duration<double>(now - started).count(),
                std::chrono::duration<double, std::milli>(gap).count(),
                static_cast<double>(scheduled.first - previousSchedule.first) / 1e6,
                static_cast<double>(scheduled.second - previousSchedule.second) / 1e6,
                usage.ru_nvcsw - previous.ru_nvcsw,
                usage.ru_nivcsw - previous.ru_nivcsw,
                usage.ru_majflt - previous.ru_majflt,
            };
            if (long16) {
                figures.longGaps.push_back(details);
            }
            if (ownLong) {
                figures.ownLongGaps.push_back(details);
            }
        }
    });
    // The backend's inspection log keeps request bodies; nobody reads them here.
    QTimer clearer;
    clearer.setInterval(100);
    QObject::connect(&clearer, &QTimer::timeout, [inProcess] {
        if (inProcess != nullptr) {
            inProcess->clearReceived();
        }
    });

    if (settings.ticker) {
        ticker.start();
    }
    clearer.start();
    lastTick = Clock::now();
    lastTickUsage = threadUsage();
    lastSchedule = schedule.read();
    std::optional<double> scanSeconds;
    std::optional<rusage> scanEnd;
    std::optional<rusage> mainScanEnd;
    const auto ended = [&] {
        ticker.stop();
        figures.stolenSeconds = stolenSeconds() - stolenBefore;
        for (const auto& [name, nanoseconds] : threadTimesByName()) {
            const auto earlier = threadsBefore.find(name);
            const std::int64_t since =
                nanoseconds - (earlier != threadsBefore.end() ? earlier->second : 0);
            figures.threadSeconds[name] = static_cast<double>(since) / 1e9;
        }
        scanSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        scanEnd = selfUsage();
        mainScanEnd = threadUsage();
    };
    QCoro::Task<void> task =
        agent ? agent->run(&figures, ended) : scanOnce(*service, settings.mode, &figures);
    QCoreApplication::exec();
    if (!scanSeconds) {
        ended();
    }
    clearer.stop();
    figures.seconds = *scanSeconds;
    if (writer) {
        figures.writerMebibytes = writer->counters->mebibytes.load() - writerMebibytesBefore;
        figures.writerFsyncs = writer->counters->fsyncs.load() - writerFsyncsBefore;
        stopDiskWriter(*writer);
    }
    figures.cpuSeconds = cpuSeconds(*scanEnd) - cpuSeconds(before);
    figures.mainThreadCpuSeconds = cpuSeconds(*mainScanEnd) - cpuSeconds(mainBefore);
    figures.maxRSSKiB = scanEnd->ru_maxrss;
    figures.last24Hours =
        (agent ? agent->model().watermarks() : *watermarks).messagesLast24hCount();
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Settings> parsed = parse(argc, argv);
    if (!parsed) {
        std::cerr << usageText;
        return 2;
    }
    const Settings& settings = *parsed;
    if (!fs::exists(settings.database)) {
        std::cerr << "vuvo-bench-scan: no database at " << settings.database << '\n';
        return 1;
    }

    ChildServer child;
    std::optional<ServerAddress> address;
    if (settings.separateServer) {
        address = startChildServer(child, settings.serverCPUs);
        if (!address) {
            std::cerr << "vuvo-bench-scan: the reference backend did not start\n";
            return 1;
        }
    }

    // Before any thread starts (the backend child is forked already).
    const EncodingFigures encoding = measureEncoding(settings);

    // The walk first: it also brings the database into the page cache for the scan.
    Walk walk;
    if (settings.collect != "none") {
        walk = walkWithCollect(settings);
        if (walk.status != 0) {
            std::cerr << "vuvo-bench-scan: " << settings.collect << " failed\n";
            return 1;
        }
    }

    std::unique_ptr<vuvo::devserver::DevServer> server;
    if (!settings.separateServer) {
        server =
            std::make_unique<vuvo::devserver::DevServer>(vuvo::devserver::DevServer::Options{});
        server->start();
        address = ServerAddress{server->baseURL(), server->caCertificateFile().string(),
                                server->issueToken("bench")};
    }

    const fs::path workDirectory =
        fs::temp_directory_path() / ("vuvo-bench-scan-" + std::to_string(getpid()));
    fs::create_directories(workDirectory);
    setenv("SSL_CERT_FILE", address->caFile.c_str(), 1);
    unsetenv("SSL_CERT_DIR");

    std::unique_ptr<QCoreApplication> application;
    // The sign-in asks the identity stand-in with an API key, as the provider wants one.
    std::optional<vuvo::Configuration::InfoDictionaryOverride> configuration;
    if (settings.model) {
        vuvo::InfoDictionary info = vuvo::builtInInfoDictionary();
        if (info.value(QStringLiteral("FIREBASE_API_KEY")).isEmpty()) {
            info.insert(QStringLiteral("FIREBASE_API_KEY"), QStringLiteral("bench-key"));
        }
        configuration.emplace(std::move(info));
    }
    if (settings.model) {
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    vuvo::TLSTrust::installTrustedCertificates();
    const ScanFigures scan = runScan(settings, *address, server.get(), workDirectory);
    const rusage whole = selfUsage();

    rusage serverUsage{};
    if (settings.separateServer) {
        serverUsage = stopChildServer(child);
    } else {
        server->stop();
    }
    fs::remove_all(workDirectory);

    if (!scan.summary) {
        std::cerr << "vuvo-bench-scan: the scan did not start\n";
        return 1;
    }
    const vuvo::ScanSummary& summary = *scan.summary;
    const double rate = static_cast<double>(summary.uploaded) / scan.seconds;
    std::printf("database           %s (%.0f MiB)\n", settings.database.c_str(),
                static_cast<double>(fs::file_size(settings.database)) / (1024.0 * 1024.0));
    std::printf("mode               %s, allThreads, server %s, settings %s, disk writer %s\n",
                std::string(tern::toString(settings.mode)).c_str(),
                !settings.separateServer ? "in-process"
                : settings.serverCPUs    ? "separate, on CPUs of its own"
                                         : "separate",
                settings.settingsFile ? "file" : "memory", settings.diskWriter ? "on" : "off");
    std::printf("scan               %s; scanned %lld, uploaded %lld, watermark %lld, %lld in the "
                "last 24 hours\n",
                summary.error ? summary.error->toStdString().c_str() : "clean",
                static_cast<long long>(summary.scanned), static_cast<long long>(summary.uploaded),
                static_cast<long long>(summary.watermark),
                static_cast<long long>(scan.last24Hours));
    std::printf("wall               %.2f s, %.0f messages/s uploaded\n", scan.seconds, rate);
    std::printf("upload encoding    %zu records, %zu bytes: median %.3f ms, longest %.3f ms of a "
                "thread's CPU (200 rounds); as a JSON tree dumped %.3f ms\n",
                encoding.records, encoding.bytes, encoding.medianMs, encoding.longestMs,
                encoding.treeMedianMs);
    std::printf("CPU                %.2f s (this process during the scan), %.2f s of it on the "
                "main thread\n",
                scan.cpuSeconds, scan.mainThreadCpuSeconds);
    std::printf("threads            ");
    const char* separator = "";
    for (const auto& [name, seconds] : scan.threadSeconds) {
        std::printf("%s%s %.2f s", separator, name.c_str(), seconds);
        separator = ", ";
    }
    std::printf(" (CPU during the scan)\n");
    std::printf("peak memory        %.1f MiB (this process)\n",
                static_cast<double>(whole.ru_maxrss) / 1024.0);
    const GapFigures gaps = gapFigures(scan.gaps);
    const GapFigures own = gapFigures(scan.ownGaps);
    std::printf("main thread        event loop: longest gap %.1f ms between 1 ms ticks; 99.9th "
                "percentile %.1f ms, 99th %.1f ms; %zu gaps of 16 ms or more, %zu of 50 ms or "
                "more; %zu ticks\n",
                gaps.longestMs, gaps.p999Ms, gaps.p99Ms, gaps.atLeast16ms, gaps.atLeast50ms,
                scan.gaps.size());
    std::printf("                   less the waits for a CPU: longest %.1f ms, 99.9th percentile "
                "%.1f ms; %zu of 16 ms or more\n",
                own.longestMs, own.p999Ms, own.atLeast16ms);
    const double batches = std::max(1.0, std::ceil(static_cast<double>(summary.uploaded) / 500.0));
    std::printf(
        "                   work between two ticks: longest %.2f ms on a CPU, %zu stretches "
        "of more than 1 ms; main-thread CPU %.2f ms per uploaded batch (%.0f batches)\n",
        static_cast<double>(scan.longestBusyMicros) / 1000.0, scan.busyOver1ms,
        scan.mainThreadCpuSeconds * 1000.0 / batches, batches);
    for (const auto& [at, milliseconds] : scan.busyStretches) {
        std::printf("                   %.2f ms on a CPU between two ticks, ending %.2f s into "
                    "the scan\n",
                    milliseconds, at);
    }
    const std::size_t shown = std::min<std::size_t>(scan.longGaps.size(), 20);
    for (std::size_t index = 0; index < shown; ++index) {
        const LongGap& gap = scan.longGaps[index];
        std::printf("                   %.1f ms gap ending %.2f s into the scan: %.1f ms on a "
                    "CPU, %.1f ms waiting for one, %ld voluntary and %ld involuntary switches, %ld "
                    "major faults\n",
                    gap.milliseconds, gap.at, gap.cpuMilliseconds, gap.runDelayMilliseconds,
                    gap.voluntarySwitches, gap.involuntarySwitches, gap.majorFaults);
    }
    if (shown < scan.longGaps.size()) {
        std::printf("                   (%zu more)\n", scan.longGaps.size() - shown);
    }
    std::vector<LongGap> ownLong = scan.ownLongGaps;
    std::sort(ownLong.begin(), ownLong.end(), [](const LongGap& a, const LongGap& b) {
        return a.milliseconds - a.runDelayMilliseconds > b.milliseconds - b.runDelayMilliseconds;
    });
    std::printf("                   %zu gaps of 8 ms or more less the waits for a CPU%s\n",
                ownLong.size(), ownLong.empty() ? "" : "; the longest:");
    for (std::size_t index = 0; index < std::min<std::size_t>(ownLong.size(), 10); ++index) {
        const LongGap& gap = ownLong[index];
        std::printf("                   %.1f ms of a %.1f ms gap ending %.2f s into the scan: "
                    "%.1f ms on a CPU, %.1f ms asleep, %ld voluntary switches\n",
                    gap.milliseconds - gap.runDelayMilliseconds, gap.milliseconds, gap.at,
                    gap.cpuMilliseconds,
                    gap.milliseconds - gap.runDelayMilliseconds - gap.cpuMilliseconds,
                    gap.voluntarySwitches);
    }
    std::printf("machine            the hypervisor took %.2f s of CPU from the virtual CPUs during "
                "the scan (%.1f CPUs on average)\n",
                scan.stolenSeconds, scan.stolenSeconds / scan.seconds);
    if (settings.diskWriter) {
        std::printf(
            "disk writer        %lld MiB written, %lld fsyncs during the scan (%.0f MiB/s)\n",
            static_cast<long long>(scan.writerMebibytes), static_cast<long long>(scan.writerFsyncs),
            static_cast<double>(scan.writerMebibytes) / scan.seconds);
    }
    if (settings.separateServer) {
        std::printf("backend process    CPU %.2f s, peak memory %.1f MiB\n",
                    cpuSeconds(serverUsage), static_cast<double>(serverUsage.ru_maxrss) / 1024.0);
    }
    if (settings.collect != "none") {
        std::printf("vuvo-collect walk  %.2f s wall, CPU %.2f s, peak memory %.1f MiB\n",
                    walk.seconds, walk.cpuSeconds, static_cast<double>(walk.maxRSSKiB) / 1024.0);
        std::printf("CPU ratio          scan / walk = %.2f\n", scan.cpuSeconds / walk.cpuSeconds);
    }
    std::printf(
        "{\"uploaded\":%lld,\"seconds\":%.3f,\"messagesPerSecond\":%.0f,\"cpuSeconds\":%.3f,"
        "\"peakMiB\":%.1f,\"longestGapMs\":%.2f,\"p999GapMs\":%.2f,\"gapsOf16msOrMore\":%zu,"
        "\"longestOwnGapMs\":%.2f,\"ownGapsOf16msOrMore\":%zu,"
        "\"gapsOf50msOrMore\":%zu,\"diskWriter\":%s,\"walkCpuSeconds\":%.3f,"
        "\"serverCpuSeconds\":%.3f,\"longestBusyMs\":%.3f,\"busyOver1ms\":%zu,"
        "\"mainThreadCpuSeconds\":%.3f,\"ticker\":%s}\n",
        static_cast<long long>(summary.uploaded), scan.seconds, rate, scan.cpuSeconds,
        static_cast<double>(whole.ru_maxrss) / 1024.0, gaps.longestMs, gaps.p999Ms,
        gaps.atLeast16ms, own.longestMs, own.atLeast16ms, gaps.atLeast50ms,
        settings.diskWriter ? "true" : "false", walk.cpuSeconds, cpuSeconds(serverUsage),
        static_cast<double>(scan.longestBusyMicros) / 1000.0, scan.busyOver1ms,
        scan.mainThreadCpuSeconds, settings.ticker ? "true" : "false");
    return summary.error ? 1 : 0;
}
