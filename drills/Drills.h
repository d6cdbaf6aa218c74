#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vuvo::drills {

// A child's exit status when its drill or case missed its goal; 0 when it met it. Anything else
// (the sanitizers exit with 1 and 23, a crash ends in a signal) is a crash.
inline constexpr int failedExitCode = 3;

// What every drill is given: the seed of its random choices and a folder of its own to work in.
struct DrillContext {
    std::uint64_t seed = 0;
    std::filesystem::path work;
    // The program itself, for drills that run their cases in child processes.
    std::filesystem::path self;
    // The command line, for the application object of a child.
    int* argc = nullptr;
    char** argv = nullptr;
};

// Runs in the parent process (no Qt, no backend): generates the databases, runs every case in a
// child process of its own and prints the drill's line. Returns whether the drill met its goal.
bool runBadDatabaseDrill(const DrillContext& context);
// Runs one case of the bad-database drill in this process (a child) and prints the case's line.
int runBadDatabaseCase(const DrillContext& context, int caseIndex);

// Both run inside a child process with the application and the backend set up.
int runDiskFullDrill(const DrillContext& context);
int runSoakDrill(const DrillContext& context);

} // namespace vuvo::drills
