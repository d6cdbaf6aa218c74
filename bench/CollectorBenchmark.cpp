// vuvo-bench-collector: how much a whole-history walk of the Messages collector costs compared
// with SQLite stepping the very same batch statements on its own.
//
// Every measurement runs in a child process of its own, so its peak resident size (ru_maxrss of
// that child) belongs to that measurement alone and does not include an earlier one. Besides the
// collector in this process it runs the whole vuvo-collect program (resolving the source, the
// private copy, the walk, every JSON line written to a pipe that this process drains) and reports
// each figure as a ratio to SQLite alone measured in the same run, so that the ratios hold on a
// machine whose load changes from one minute to the next.

#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/messages/MessagesCollector.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/support/JSONWriter.h"
#include "tools/vuvo-collect/CollectCommand.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using tern::CollectionMode;

constexpr std::string_view usageText =
    "usage: vuvo-bench-collector --db PATH [--mode withBodies|metadataOnly|both] [--batch 500]\n"
    "                            [--only sqlite|collector|collector-plain|collector-json|\n"
    "                                    collect|copy|nlohmann]\n"
    "                            [--repeat 3] [--no-fork] [--with-nlohmann] [--collect PATH]\n"
    "  --mode     collection mode(s) to walk the history in (default both)\n"
    "  --batch    rows per batch, as the scan runner's batchLimit (default 500)\n"
    "  --only     run only the SQLite baseline, only the collector (with and without the JSON\n"
    "             step), only one of the two collector variants, only the whole vuvo-collect\n"
    "             program, only its private copy (made and removed), or only the collector\n"
    "             with the records dumped by nlohmann::json\n"
    "  --with-nlohmann  also the collector with nlohmann::json's dump (how lines were written\n"
    "             before the streaming writer)\n"
    "  --collect  the vuvo-collect binary (default: the one of this build); none skips it\n"
    "  --repeat   runs per measurement; the median time is reported (default 3)\n"
    "  --no-fork  run in this process (for profilers); peak memory is then the process's\n";

struct Settings {
    std::string databasePath;
    std::vector<CollectionMode> modes{CollectionMode::withBodies, CollectionMode::metadataOnly};
    int batch = 500;
    bool sqlite = true;
    bool collectorPlain = true;
    bool collectorJSON = true;
    bool collectProgram = true;
    bool privateCopy = true;
    bool nlohmannJSON = false;
    int repeat = 3;
    bool fork = true;
    std::string collect = VUVO_COLLECT_PATH;
};

enum class Kind { sqlite, collector, collectorJSON, collectProgram, privateCopy, nlohmannJSON };

// What one run hands back to the parent; plain bytes through a pipe.
struct Outcome {
    double seconds = 0;       // wall time
    double cpuSeconds = 0;    // CPU time of the process over the same stretch
    std::int64_t rows = 0;    // rows processed (the collector's `scanned`)
    std::int64_t records = 0; // records produced (collector only)
    std::int64_t batches = 0;
    std::uint64_t checksum = 0;
    long maxRSSKiB = 0;
};

const char* modeName(CollectionMode mode) {
    return mode == CollectionMode::withBodies ? "withBodies" : "metadataOnly";
}

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::sqlite:
        return "sqlite";
    case Kind::collector:
        return "collector";
    case Kind::collectorJSON:
        return "collector+json";
    case Kind::collectProgram:
        return "vuvo-collect";
    case Kind::privateCopy:
        return "private-copy";
    case Kind::nlohmannJSON:
        return "collector+nlohmann";
    }
    return "?";
}

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The collector as vuvo-collect drives it: open, check the schema, walk backwards from the
// newest message until a batch says there is nothing more. The sink decides what happens to each
// record: a checksum of a few fields, vuvo-collect's JSON line into one reusable buffer (what the
// program writes, without the write), or the same line as nlohmann::json dumped it before.
enum class Sink { plain, lines, nlohmann };

Outcome runCollector(const Settings& settings, CollectionMode mode, Sink kind) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCPUSeconds();
    tern::SQLiteDatabase database(settings.databasePath);
    tern::MessagesCollector collector(database);
    tern::collect::WalkOptions options;
    options.mode = mode;
    options.scope = tern::ThreadScope::allThreads;
    options.direction = tern::collect::Direction::backfill;
    options.batchLimit = settings.batch;
    std::uint64_t checksum = 0;
    std::string lines;
    lines.reserve(80 * 1024);
    tern::JSONWriter writer(lines, tern::JSONWriter::InvalidUTF8::replace);
    std::function<void(const tern::MessageRecord&)> sink;
    switch (kind) {
    case Sink::lines:
        sink = [&checksum, &lines, &writer](const tern::MessageRecord& record) {
            tern::collect::appendLine(writer, record);
            if (lines.size() >= 64 * 1024) {
                checksum += lines.size();
                lines.clear();
            }
        };
        break;
    case Sink::nlohmann:
        sink = [&checksum](const tern::MessageRecord& record) {
            checksum += record.toJSON().dump().size() + 1;
        };
        break;
    case Sink::plain:
        sink = [&checksum](const tern::MessageRecord& record) {
            checksum += static_cast<std::uint64_t>(record.rowID) + record.guid.size() +
                        (record.body ? record.body->size() : 0);
        };
    }
    const tern::collect::WalkTotals totals = tern::collect::walk(collector, options, sink);
    outcome.seconds = secondsSince(start);
    outcome.cpuSeconds = processCPUSeconds() - cpuStart;
    outcome.rows = totals.scanned;
    outcome.records = totals.collected;
    outcome.batches = totals.batches;
    outcome.checksum = checksum + lines.size();
    return outcome;
}

// The whole vuvo-collect program, started as a user starts it, its JSON lines going into a pipe
// that this process reads and throws away (counting the bytes), its other output to /dev/null.
// Wall time from the start to the exit; CPU time and peak memory are the program's (wait4).
Outcome runProgram(const Settings& settings, CollectionMode mode) {
    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> arguments{
        settings.collect, "--db",    settings.databasePath,         "--mode",
        modeName(mode),   "--batch", std::to_string(settings.batch)};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, settings.collect.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + settings.collect);
    }
    std::vector<char> buffer(1 << 16);
    std::uint64_t bytes = 0;
    std::int64_t lineCount = 0;
    ssize_t count = 0;
    while ((count = ::read(fds[0], buffer.data(), buffer.size())) > 0) {
        bytes += static_cast<std::uint64_t>(count);
        lineCount += std::count(buffer.data(), buffer.data() + count, '\n');
    }
    close(fds[0]);
    rusage usage{};
    int status = 0;
    wait4(pid, &status, 0, &usage);
    outcome.seconds = secondsSince(start);
    outcome.cpuSeconds =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    outcome.maxRSSKiB = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(settings.collect + " failed");
    }
    outcome.records = lineCount;
    outcome.checksum = bytes;
    return outcome;
}

// The private copy alone, made and removed as vuvo-collect makes and removes it: what the whole
// program pays on top of its walk before and after it reads the rows.
Outcome runPrivateCopy(const Settings& settings) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCPUSeconds();
    {
        const tern::ChatDatabaseSnapshot snapshot(settings.databasePath,
                                                  tern::ChatDatabaseSnapshot::temporaryDirectory());
        outcome.checksum = std::filesystem::file_size(snapshot.databasePath());
    }
    outcome.seconds = secondsSince(start);
    outcome.cpuSeconds = processCPUSeconds() - cpuStart;
    return outcome;
}

// The positions of the collector's select list that hold text or a blob.
constexpr int guidColumn = 1;
constexpr int serviceColumn = 4;
constexpr int textColumn = 6;
constexpr int attributedBodyColumn = 7;
constexpr int handleColumn = 8;
constexpr int columnCount = 12;

std::uint64_t touchText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    const int bytes = sqlite3_column_bytes(stmt, column);
    return text && bytes > 0 ? static_cast<std::uint64_t>(bytes) + text[bytes - 1] : 0;
}

std::uint64_t touchBlob(sqlite3_stmt* stmt, int column) {
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
    const int bytes = sqlite3_column_bytes(stmt, column);
    return blob && bytes > 0 ? static_cast<std::uint64_t>(bytes) + blob[bytes - 1] : 0;
}

// Reads one result row as the collector's statement delivers it: integers with
// sqlite3_column_int64, text with sqlite3_column_text and sqlite3_column_bytes, the blob with
// sqlite3_column_blob and sqlite3_column_bytes, the last byte of each text and blob touched.
// Without bodies the two body columns (text, attributedBody) are left alone, as the collector
// leaves them in metadataOnly mode.
std::uint64_t readRow(sqlite3_stmt* stmt, bool bodies) {
    std::uint64_t checksum = 0;
    for (int column = 0; column < columnCount; ++column) {
        switch (column) {
        case guidColumn:
        case serviceColumn:
        case handleColumn:
            checksum += touchText(stmt, column);
            break;
        case textColumn:
            checksum += bodies ? touchText(stmt, column) : 0;
            break;
        case attributedBodyColumn:
            checksum += bodies ? touchBlob(stmt, column) : 0;
            break;
        default:
            checksum += static_cast<std::uint64_t>(sqlite3_column_int64(stmt, column));
        }
    }
    return checksum;
}

// SQLite alone: the collector's own backfill statement, prepared once per batch as the collector
// prepares it, with the bound and a limit of batch + 1. Rows are read (readRow) and taken message
// by message, as the collector takes them: a batch ends after `batch` rows at a change of row id,
// a message that the limit cut is left whole for the next batch, and the next bound is the
// smallest row id taken. Both therefore step exactly the same rows.
Outcome runSQLite(const Settings& settings, CollectionMode mode, const std::string& sql) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCPUSeconds();
    sqlite3* db = nullptr;
    const std::string uri = tern::SQLiteDatabase::readOnlyURI(settings.databasePath);
    // Opened as the collector's connection is, so that both pay the same for SQLite itself.
    if (sqlite3_open_v2(uri.c_str(), &db, tern::SQLiteDatabase::openFlags(), nullptr) !=
        SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : "unknown error";
        sqlite3_close_v2(db);
        throw std::runtime_error("cannot open " + settings.databasePath + ": " + message);
    }
    const bool bodies = mode == CollectionMode::withBodies;
    std::uint64_t checksum = 0;
    std::int64_t bound = std::numeric_limits<std::int64_t>::max();
    std::int64_t limit = static_cast<std::int64_t>(settings.batch) + 1;
    for (;;) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            throw std::runtime_error("cannot prepare the batch statement: " + message);
        }
        sqlite3_bind_int64(stmt, 1, bound);
        sqlite3_bind_int64(stmt, 2, limit);
        std::int64_t stepped = 0;
        std::int64_t taken = 0;
        std::int64_t low = bound;
        std::int64_t messageRowID = 0;
        std::int64_t messageRows = 0; // rows of the message being read, not yet taken
        bool full = false;
        int result = SQLITE_ROW;
        while ((result = sqlite3_step(stmt)) == SQLITE_ROW) {
            ++stepped;
            if (full) {
                continue;
            }
            const std::int64_t rowID = sqlite3_column_int64(stmt, 0);
            if (messageRows > 0 && rowID != messageRowID) {
                taken += messageRows;
                low = std::min(low, messageRowID);
                messageRows = 0;
                if (taken >= settings.batch) {
                    full = true;
                    continue;
                }
            }
            messageRowID = rowID;
            ++messageRows;
            checksum += readRow(stmt, bodies);
        }
        sqlite3_finalize(stmt);
        if (result != SQLITE_DONE) {
            const std::string message = sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            throw std::runtime_error("step failed: " + message);
        }
        bool more = full;
        if (!full && messageRows > 0) {
            if (stepped < limit) {
                taken += messageRows;
                low = std::min(low, messageRowID);
            } else if (taken > 0) {
                more = true;
            } else {
                limit *= 2; // one message with more rows than the window: widen and retry
                continue;
            }
        }
        outcome.rows += taken;
        ++outcome.batches;
        if (!more) {
            break;
        }
        bound = low;
        limit = static_cast<std::int64_t>(settings.batch) + 1;
    }
    sqlite3_close_v2(db);
    outcome.seconds = secondsSince(start);
    outcome.cpuSeconds = processCPUSeconds() - cpuStart;
    outcome.checksum = checksum;
    return outcome;
}

std::string batchStatement(const Settings& settings) {
    tern::SQLiteDatabase database(settings.databasePath);
    tern::MessagesCollector collector(database);
    return collector.batchStatement(false, false);
}

long ownMaxRSSKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written <= 0) {
            _exit(3);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Runs `work` in a child process and returns what it wrote, with the child's peak resident size.
// A child that fails reports its error text instead; the parent throws it.
std::string isolated(const std::function<std::string()>& work, long& maxRSSKiB) {
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        close(fds[0]);
        char status = 0;
        std::string payload;
        try {
            payload = work();
        } catch (const std::exception& error) {
            status = 1;
            payload = error.what();
        }
        writeAll(fds[1], &status, 1);
        writeAll(fds[1], payload.data(), payload.size());
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string received;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        received.append(buffer, static_cast<std::size_t>(count));
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    maxRSSKiB = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || received.empty()) {
        throw std::runtime_error("the measurement process ended abnormally");
    }
    if (received[0] != 0) {
        throw std::runtime_error(received.substr(1));
    }
    return received.substr(1);
}

std::string encode(const Outcome& outcome) {
    return std::string(reinterpret_cast<const char*>(&outcome), sizeof outcome);
}

Outcome decode(const std::string& bytes) {
    Outcome outcome;
    if (bytes.size() != sizeof outcome) {
        throw std::runtime_error("a measurement process sent a malformed result");
    }
    std::memcpy(&outcome, bytes.data(), sizeof outcome);
    return outcome;
}

Outcome measureOnce(const Settings& settings, Kind kind, CollectionMode mode,
                    const std::string& sql) {
    const auto run = [&]() {
        switch (kind) {
        case Kind::sqlite:
            return runSQLite(settings, mode, sql);
        case Kind::collector:
            return runCollector(settings, mode, Sink::plain);
        case Kind::collectorJSON:
            return runCollector(settings, mode, Sink::lines);
        case Kind::nlohmannJSON:
            return runCollector(settings, mode, Sink::nlohmann);
        case Kind::collectProgram:
            return runProgram(settings, mode);
        case Kind::privateCopy:
            return runPrivateCopy(settings);
        }
        return Outcome{};
    };
    if (kind == Kind::collectProgram) {
        // A process of its own already; its figures come from wait4.
        return run();
    }
    if (!settings.fork) {
        Outcome outcome = run();
        outcome.maxRSSKiB = ownMaxRSSKiB();
        return outcome;
    }
    long maxRSS = 0;
    Outcome outcome = decode(isolated([&]() { return encode(run()); }, maxRSS));
    outcome.maxRSSKiB = maxRSS;
    return outcome;
}

// The median wall time and, separately, the median CPU time of the runs; the largest peak.
Outcome summarise(std::vector<Outcome> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Outcome& a, const Outcome& b) { return a.cpuSeconds < b.cpuSeconds; });
    const double cpu = runs[runs.size() / 2].cpuSeconds;
    std::sort(runs.begin(), runs.end(),
              [](const Outcome& a, const Outcome& b) { return a.seconds < b.seconds; });
    Outcome median = runs[runs.size() / 2];
    median.cpuSeconds = cpu;
    for (const Outcome& run : runs) {
        median.maxRSSKiB = std::max(median.maxRSSKiB, run.maxRSSKiB);
    }
    return median;
}

// The shortest wall time and, separately, the shortest CPU time of the runs.
Outcome best(const std::vector<Outcome>& runs) {
    Outcome fastest = runs.front();
    for (const Outcome& run : runs) {
        fastest.seconds = std::min(fastest.seconds, run.seconds);
        fastest.cpuSeconds = std::min(fastest.cpuSeconds, run.cpuSeconds);
    }
    return fastest;
}

// Reads the file once so every measurement finds it in the page cache, the first included.
void warmPageCache(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
           file.gcount() > 0) {
    }
}

void printOutcome(CollectionMode mode, Kind kind, const Outcome& outcome) {
    const double rate =
        outcome.seconds > 0 ? static_cast<double>(outcome.rows) / outcome.seconds : 0;
    std::printf("  %-15s %10lld rows %8.3f s (cpu %.3f s) %10.0f rows/s %6.1f MiB peak  (%lld "
                "records, %lld batches, checksum %llu)\n",
                kindName(kind), static_cast<long long>(outcome.rows), outcome.seconds,
                outcome.cpuSeconds, rate, static_cast<double>(outcome.maxRSSKiB) / 1024.0,
                static_cast<long long>(outcome.records), static_cast<long long>(outcome.batches),
                static_cast<unsigned long long>(outcome.checksum));
    std::printf("RESULT mode=%s kind=%s rows=%lld records=%lld seconds=%.6f cpu_seconds=%.6f "
                "rows_per_s=%.0f maxrss_kib=%ld\n",
                modeName(mode), kindName(kind), static_cast<long long>(outcome.rows),
                static_cast<long long>(outcome.records), outcome.seconds, outcome.cpuSeconds, rate,
                outcome.maxRSSKiB);
}

bool parseInt(std::string_view text, int& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Returns false (after printing why) when the command line cannot be used.
bool parseSettings(const std::vector<std::string_view>& arguments, Settings& settings) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        if (name == "--no-fork") {
            settings.fork = false;
            continue;
        }
        if (name == "--with-nlohmann") {
            settings.nlohmannJSON = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            std::cerr << "vuvo-bench-collector: " << name << " needs a value.\n" << usageText;
            return false;
        }
        const std::string_view value = arguments[++i];
        bool ok = true;
        if (name == "--db") {
            settings.databasePath = std::string(value);
        } else if (name == "--mode") {
            if (value == "withBodies") {
                settings.modes = {CollectionMode::withBodies};
            } else if (value == "metadataOnly") {
                settings.modes = {CollectionMode::metadataOnly};
            } else {
                ok = value == "both";
            }
        } else if (name == "--batch") {
            ok = parseInt(value, settings.batch) && settings.batch >= 1;
        } else if (name == "--repeat") {
            ok = parseInt(value, settings.repeat) && settings.repeat >= 1;
        } else if (name == "--only") {
            settings.sqlite = value == "sqlite";
            settings.collectorPlain = value == "collector" || value == "collector-plain";
            settings.collectorJSON = value == "collector" || value == "collector-json";
            settings.collectProgram = value == "collect";
            settings.privateCopy = value == "copy";
            settings.nlohmannJSON = value == "nlohmann";
            ok = settings.sqlite || settings.collectorPlain || settings.collectorJSON ||
                 settings.collectProgram || settings.privateCopy || settings.nlohmannJSON;
        } else if (name == "--collect") {
            settings.collect = std::string(value);
            settings.collectProgram = value != "none";
        } else {
            std::cerr << "vuvo-bench-collector: unknown option " << name << ".\n" << usageText;
            return false;
        }
        if (!ok) {
            std::cerr << "vuvo-bench-collector: " << name << " does not take \"" << value << "\".\n"
                      << usageText;
            return false;
        }
    }
    if (settings.databasePath.empty()) {
        std::cerr << "vuvo-bench-collector: --db is required.\n" << usageText;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << usageText;
        return 0;
    }
    if (!parseSettings(arguments, settings)) {
        return 2;
    }

    try {
        warmPageCache(settings.databasePath);
        std::string sql;
        if (settings.sqlite) {
            long ignored = 0;
            sql = settings.fork ? isolated([&]() { return batchStatement(settings); }, ignored)
                                : batchStatement(settings);
        }
        std::printf("database %s, batch %d, median of %d run(s), each in %s; the kinds "
                    "take turns so that a slow spell of the machine hits all of them\n",
                    settings.databasePath.c_str(), settings.batch, settings.repeat,
                    settings.fork ? "its own process" : "this process");
        std::vector<Kind> kinds;
        if (settings.sqlite) {
            kinds.push_back(Kind::sqlite);
        }
        if (settings.collectorPlain) {
            kinds.push_back(Kind::collector);
        }
        if (settings.collectorJSON) {
            kinds.push_back(Kind::collectorJSON);
        }
        if (settings.collectProgram) {
            kinds.push_back(Kind::collectProgram);
        }
        if (settings.privateCopy) {
            kinds.push_back(Kind::privateCopy);
        }
        if (settings.nlohmannJSON) {
            kinds.push_back(Kind::nlohmannJSON);
        }
        bool mismatch = false;
        for (const CollectionMode mode : settings.modes) {
            std::printf("mode %s\n", modeName(mode));
            std::vector<std::vector<Outcome>> runs(kinds.size());
            for (int round = 0; round < settings.repeat; ++round) {
                for (std::size_t k = 0; k < kinds.size(); ++k) {
                    runs[k].push_back(measureOnce(settings, kinds[k], mode, sql));
                }
            }
            std::vector<Outcome> results;
            std::vector<Outcome> bests;
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                bests.push_back(best(runs[k]));
                results.push_back(summarise(runs[k]));
                printOutcome(mode, kinds[k], results.back());
            }
            if (kinds.front() != Kind::sqlite) {
                continue;
            }
            // Each kind against SQLite alone of the same run, by wall and by CPU time.
            const Outcome& baseline = results[0];
            const Outcome& fastestBaseline = bests[0];
            std::printf("  ratios to SQLite alone, median (and best) of each, by wall and by CPU "
                        "time (goal: the collector <= 1.5, the JSON lines and the whole "
                        "vuvo-collect <= 2.0):\n");
            std::string ratioLine = std::string("RATIO mode=") + modeName(mode);
            for (std::size_t k = 1; k < kinds.size(); ++k) {
                const Outcome& outcome = results[k];
                const double ratio = outcome.seconds / baseline.seconds;
                const double cpuRatio = outcome.cpuSeconds / baseline.cpuSeconds;
                const double bestRatio = bests[k].seconds / fastestBaseline.seconds;
                const double bestCPURatio = bests[k].cpuSeconds / fastestBaseline.cpuSeconds;
                const double goal = kinds[k] == Kind::collector ? 1.5 : 2.0;
                std::printf("    %-19s %.2f (best %.2f), cpu %.2f (best %.2f) %s\n",
                            kindName(kinds[k]), ratio, bestRatio, cpuRatio, bestCPURatio,
                            kinds[k] == Kind::nlohmannJSON  ? "(before)"
                            : kinds[k] == Kind::privateCopy ? "(part of vuvo-collect)"
                            : ratio <= goal                 ? "met"
                                                            : "missed");
                char field[240];
                std::snprintf(field, sizeof field,
                              " %s=%.3f %s_cpu=%.3f %s_best=%.3f %s_best_cpu=%.3f",
                              kindName(kinds[k]), ratio, kindName(kinds[k]), cpuRatio,
                              kindName(kinds[k]), bestRatio, kindName(kinds[k]), bestCPURatio);
                ratioLine += field;
                if (kinds[k] != Kind::collectProgram && kinds[k] != Kind::privateCopy &&
                    outcome.rows != baseline.rows) {
                    std::printf("  warning: %s processed %lld rows, SQLite alone %lld\n",
                                kindName(kinds[k]), static_cast<long long>(outcome.rows),
                                static_cast<long long>(baseline.rows));
                    mismatch = true;
                }
            }
            std::printf("%s\n", ratioLine.c_str());
        }
        return mismatch ? 1 : 0;
    } catch (const std::exception& error) {
        std::cerr << "vuvo-bench-collector: " << error.what() << "\n";
        return 1;
    }
}
