// vuvo-drills: fault drills over the real collection code, in this process, against the
// reference backend on loopback.
//
//   vuvo-drills [--drill N]... [--all] [--seed S] [--work DIR]
//   vuvo-drills --heap-counter
//
// Drills: 5 bad databases, 6 disk full during the copy, 9 soak. Without --drill (or with --all)
// every one runs. Each prints one JSON line on standard output; progress goes to standard error.
// --heap-counter only prints which counter the memory figures come from, so that a build can
// check that its sanitizer was noticed.
// The exit status is 0 when every drill met its goal, 1 when one did not, 2 on a usage error.
//
// Every drill runs in a child process of its own (the bad-database drill one per database), so a
// crash is counted instead of ending the run.

#include "drills/DrillRig.h"
#include "drills/Drills.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using vuvo::drills::DrillContext;

const std::set<int> supportedDrills{5, 6, 9};

int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "vuvo-drills: %s\n"
                 "usage: vuvo-drills [--drill N]... [--all] [--seed S] [--work DIR]\n"
                 "       vuvo-drills --heap-counter\n"
                 "drills: 5 bad databases, 6 disk full during the copy, 9 soak\n",
                 problem.c_str());
    return 2;
}

std::optional<std::uint64_t> parseNumber(const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used);
        if (used == text.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

fs::path selfPath(const char* argv0) {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::absolute(argv0) : path;
}

std::string readFile(const fs::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The line a drill's child should have printed when it printed none.
json crashLine(int drill, const std::string& why) {
    return json{{"drill", drill},  {"faultsInjected", 0}, {"inScope", 0},    {"held", 0},
                {"lost", 0},       {"duplicates", 0},     {"outOfScope", 0}, {"crashes", 1},
                {"copiesLeft", 0}, {"secretsFound", 0},   {"passed", false}, {"notes", why}};
}

// Runs drill 6 or 9 in a child process and relays its line.
bool runInChild(const DrillContext& context, int drill) {
    const fs::path output = context.work / ("drill-" + std::to_string(drill) + ".json");
    fs::create_directories(context.work);
    const std::string self = context.self.string();
    const std::string drillArgument = std::to_string(drill);
    const std::string seed = std::to_string(context.seed);
    const std::string work = context.work.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
        }
        if (drill == 9 && vuvo::drills::leakCheckAvailable()) {
            // The sanitizer keeps freed memory in quarantine (256 MiB by default), which would
            // make the resident figure grow for hundreds of scans whatever the program does.
            const char* existing = std::getenv("ASAN_OPTIONS");
            std::string options = existing != nullptr ? existing : "";
            options += std::string(options.empty() ? "" : ":") + "quarantine_size_mb=16";
            ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        }
        std::vector<char*> arguments{
            const_cast<char*>(self.c_str()),          const_cast<char*>("--run"),
            const_cast<char*>(drillArgument.c_str()), const_cast<char*>("--seed"),
            const_cast<char*>(seed.c_str()),          const_cast<char*>("--work"),
            const_cast<char*>(work.c_str()),          nullptr};
        ::execv(self.c_str(), arguments.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (drill == 6) {
        // A crash mid-drill leaves its tmpfs mounted.
        ::umount2((context.work / "disk-full" / "small-tmp").c_str(), MNT_DETACH);
    }
    std::string text = readFile(output);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    json line = json::parse(text, nullptr, false);
    const bool exited = WIFEXITED(status);
    const int code = exited ? WEXITSTATUS(status) : -1;
    if (!line.is_object() || !exited || (code != 0 && code != vuvo::drills::failedExitCode)) {
        std::string why;
        if (!exited) {
            why = "the drill's process ended with signal " + std::to_string(WTERMSIG(status));
        } else if (code == 23) {
            why = "LeakSanitizer reported leaks at exit";
        } else {
            why = "the drill's process exited with status " + std::to_string(code) +
                  " (a sanitizer report or an uncaught error; see its standard error)";
        }
        if (line.is_object()) {
            line["crashes"] = line.value("crashes", 0) + 1;
            line["passed"] = false;
            line["notes"] = line.value("notes", std::string()) + "; " + why;
        } else {
            line = crashLine(drill, why);
        }
    }
    vuvo::drills::printLine(line);
    return line.value("passed", false);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> drills;
    std::optional<std::uint64_t> seed;
    std::optional<fs::path> work;
    std::optional<int> caseIndex;
    std::optional<int> runDrill;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        const auto value = [&]() -> std::optional<std::string> {
            if (index + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++index]);
        };
        if (argument == "--all") {
            drills.assign(supportedDrills.begin(), supportedDrills.end());
        } else if (argument == "--drill" || argument == "--run" || argument == "--case" ||
                   argument == "--seed") {
            const auto text = value();
            const auto number = text ? parseNumber(*text) : std::nullopt;
            if (!number) {
                return usage(argument + " needs a number");
            }
            if (argument == "--drill") {
                if (!supportedDrills.contains(static_cast<int>(*number))) {
                    return usage("no drill " + *text + " here");
                }
                drills.push_back(static_cast<int>(*number));
            } else if (argument == "--run") {
                runDrill = static_cast<int>(*number);
            } else if (argument == "--case") {
                caseIndex = static_cast<int>(*number);
            } else {
                seed = *number;
            }
        } else if (argument == "--work") {
            const auto text = value();
            if (!text) {
                return usage("--work needs a folder");
            }
            work = fs::absolute(*text);
        } else if (argument == "--heap-counter") {
            std::printf("%s\n", vuvo::drills::heapCounterName());
            return 0;
        } else if (argument == "--help" || argument == "-h") {
            usage("fault drills over the collection code");
            return 0;
        } else {
            return usage("unknown argument " + argument);
        }
    }

    DrillContext context;
    context.self = selfPath(argv[0]);
    context.argc = &argc;
    context.argv = argv;
    context.seed = seed.value_or(std::random_device{}());
    const bool temporaryWork = !work;
    context.work =
        work.value_or(fs::temp_directory_path() / ("vuvo-drills-" + std::to_string(::getpid())));

    // A child: one case of drill 5, or drill 6 or 9 itself.
    try {
        if (caseIndex) {
            return vuvo::drills::runBadDatabaseCase(context, *caseIndex);
        }
        if (runDrill == 6) {
            return vuvo::drills::runDiskFullDrill(context);
        }
        if (runDrill == 9) {
            return vuvo::drills::runSoakDrill(context);
        }
        if (runDrill) {
            return usage("no drill " + std::to_string(*runDrill) + " to run");
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vuvo-drills: the drill could not run: %s\n", error.what());
        return 4;
    }

    if (drills.empty()) {
        drills.assign(supportedDrills.begin(), supportedDrills.end());
    }
    fs::create_directories(context.work);
    vuvo::drills::progress("work folder " + context.work.string() + ", seed " +
                           std::to_string(context.seed));
    bool allPassed = true;
    std::set<int> done;
    for (const int drill : drills) {
        if (!done.insert(drill).second) {
            continue;
        }
        const bool passed =
            drill == 5 ? vuvo::drills::runBadDatabaseDrill(context) : runInChild(context, drill);
        allPassed = allPassed && passed;
    }
    if (temporaryWork && allPassed) {
        std::error_code ignored;
        fs::remove_all(context.work, ignored);
    }
    return allPassed ? 0 : 1;
}
