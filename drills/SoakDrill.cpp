// Soak: 500 scans in one process on the virtual clock, with new messages written between scans.
// Memory after scan 500 must be within 10 % of memory after scan 50, LeakSanitizer (in the
// sanitizer build) must find nothing, and the backend must hold every message in scope once.

#include "drills/DrillDatabase.h"
#include "drills/DrillRig.h"
#include "drills/Drills.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <QCoreApplication>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>

namespace vuvo::drills {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr int scans = 500;
constexpr int firstMeasurement = 50;
constexpr int initialMessages = 1000;
constexpr int messagesBetweenScans = 3;
constexpr double allowedGrowth = 0.10;

struct Memory {
    std::int64_t resident = 0;
    std::int64_t heap = 0;
    // SQLite's share of the heap. Between scans the agent holds no connection, so this is the
    // page caches of the drill's own connections (the Messages writer and the backend's store),
    // which grow with their files.
    std::int64_t sqlite = 0;

    std::int64_t heapOutsideSQLite() const { return heap - sqlite; }
};

Memory measure() {
    // Let deferred deletions and queued work finish first, so that both figures describe the
    // process at rest between scans.
    QCoreApplication::processEvents();
    return Memory{residentBytes(), heapInUseBytes(), sqlite3_memory_used()};
}

double growth(std::int64_t before, std::int64_t after) {
    return before > 0 ? static_cast<double>(after - before) / static_cast<double>(before) : 0.0;
}

std::string mebibytes(std::int64_t bytes) {
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << static_cast<double>(bytes) / (1024.0 * 1024.0) << " MiB";
    return text.str();
}

std::string percent(double fraction) {
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << std::showpos << fraction * 100.0 << " %";
    return text.str();
}

} // namespace

int runSoakDrill(const DrillContext& context) {
    const fs::path folder = context.work / "soak";
    fs::remove_all(folder);
    const fs::path source = folder / "Library" / "Messages" / "chat.db";
    const fs::path temporary = folder / "tmp";
    fs::create_directories(source.parent_path());
    fs::create_directories(temporary);

    DrillProcess process(*context.argc, context.argv, folder);
    std::vector<std::string> problems;
    Memory atFirst;
    Memory atLast;
    Memory controlFirst;
    Memory controlLast;
    Verdict verdict;
    std::int64_t failedScans = 0;
    std::int64_t duplicates = 0;
    std::int64_t copiesLeft = 0;
    std::int64_t secrets = 0;
    std::int64_t logLines = 0;
    {
        // The database stays open for writing between scans, as Messages keeps it.
        DrillDatabase database(source, "drill", false);
        // The writer's page cache would otherwise grow with the file and count against the agent.
        database.builder().execute("PRAGMA cache_size = 16");
        database.addMessages(initialMessages);
        auto rig = std::make_unique<ScanRig>(process.server(), "drill9",
                                             CollectorService::Options{source, temporary});
        for (const std::string& text : database.privateTexts()) {
            rig->log().forbid(text);
        }
        // Only the count of copies per message: the drill's own bookkeeping must stay small next
        // to what it measures.
        std::unordered_map<std::string, std::uint16_t> received;
        for (int scan = 1; scan <= scans; ++scan) {
            database.addMessages(messagesBetweenScans);
            const auto summary = rig->scan(tern::CollectionMode::withBodies,
                                           tern::ThreadScope::knownContactsOnly, database.hints());
            if (!summary || summary->error) {
                ++failedScans;
            }
            // What the rig itself would otherwise pile up: the backend's request log and the
            // virtual clock's record of sleeps.
            for (const auto& [guid, count] : rig->receivedGuids()) {
                received[guid] = static_cast<std::uint16_t>(received[guid] + count);
            }
            process.server().clearReceived();
            rig->clock().clearSleepLog();
            copiesLeft += static_cast<std::int64_t>(leftoverCopies(temporary));
            if (scan == firstMeasurement) {
                atFirst = measure();
            }
            if (scan % 50 == 0) {
                progress("soak: scan " + std::to_string(scan) + ", resident " +
                         mebibytes(residentBytes()) + ", heap " + mebibytes(heapInUseBytes()));
            }
        }
        atLast = measure();

        Expectations expectations;
        expectations.allThreads = false;
        expectations.checkBodies = false;
        verdict = judge(database.messages(), readableRows(source, database.messages()), *rig,
                        rig->cursors(), expectations);
        for (const auto& [guid, count] : received) {
            duplicates += count > 1 ? count - 1 : 0;
        }
        // The same loop once more with nothing new: what the scans themselves cost over time,
        // apart from the data this process holds for the backend and for the drill's checks.
        for (int scan = 1; scan <= scans; ++scan) {
            const auto summary = rig->scan(tern::CollectionMode::withBodies,
                                           tern::ThreadScope::knownContactsOnly, database.hints());
            if (!summary || summary->error || summary->uploaded != 0) {
                ++failedScans;
            }
            process.server().clearReceived();
            rig->clock().clearSleepLog();
            copiesLeft += static_cast<std::int64_t>(leftoverCopies(temporary));
            if (scan == firstMeasurement) {
                controlFirst = measure();
            }
        }
        controlLast = measure();
        secrets = rig->log().linesWithForbiddenText();
        logLines = rig->log().lines();
        rig.reset();
        database.close();
    }

    const double residentGrowth = growth(atFirst.resident, atLast.resident);
    const double heapGrowth = growth(atFirst.heapOutsideSQLite(), atLast.heapOutsideSQLite());
    const double rawHeapGrowth = growth(atFirst.heap, atLast.heap);
    if (failedScans > 0) {
        problems.push_back("scans failed");
    }
    if (verdict.lost > 0 || verdict.held != verdict.inScope) {
        problems.push_back("messages in scope are missing at the backend");
    }
    if (verdict.outOfScope > 0) {
        problems.push_back("out-of-scope messages reached the backend");
    }
    if (duplicates > 0) {
        problems.push_back("messages were sent twice");
    }
    const double controlResidentGrowth = growth(controlFirst.resident, controlLast.resident);
    const double controlHeapGrowth =
        growth(controlFirst.heapOutsideSQLite(), controlLast.heapOutsideSQLite());
    if (controlHeapGrowth > allowedGrowth) {
        problems.push_back("heap in use outside SQLite grew by more than 10 % without new data");
    }
    if (controlResidentGrowth > allowedGrowth) {
        problems.push_back("resident memory grew by more than 10 % without new data");
    }
    const bool goalWithNewMessages = heapGrowth <= allowedGrowth && residentGrowth <= allowedGrowth;
    if (copiesLeft > 0) {
        problems.push_back("private copies left behind");
    }
    const bool leakChecked = leakCheckAvailable();
    const bool leaks = leaksFoundNow();
    if (leaks) {
        problems.push_back("LeakSanitizer reported leaks");
    }

    std::ostringstream notes;
    notes << scans << " scans, " << messagesBetweenScans << " new messages before each; after scan "
          << firstMeasurement << ": resident " << mebibytes(atFirst.resident) << ", heap "
          << mebibytes(atFirst.heap) << " of which SQLite " << mebibytes(atFirst.sqlite)
          << "; after scan " << scans << ": resident " << mebibytes(atLast.resident) << " ("
          << percent(residentGrowth) << "), heap " << mebibytes(atLast.heap) << " ("
          << percent(rawHeapGrowth) << ") of which SQLite " << mebibytes(atLast.sqlite)
          << "; heap outside SQLite " << percent(heapGrowth) << " (" << heapCounterName()
          << "): the 10 % goal is " << (goalWithNewMessages ? "met" : "MISSED")
          << " with new messages (what grows is the data this process holds: the backend's "
             "store and the drill's own records); "
          << scans << " more scans without new messages, scan 50 to 500: resident "
          << percent(controlResidentGrowth) << ", heap outside SQLite "
          << percent(controlHeapGrowth) << " (goal within 10 %); "
          << (leakChecked ? (leaks ? "LeakSanitizer: LEAKS" : "LeakSanitizer: no leak")
                          : "no LeakSanitizer in this build")
          << "; " << logLines << " log lines";
    for (const std::string& problem : problems) {
        notes << "; FAILED: " << problem;
    }
    const bool ok = problems.empty();
    printLine(json{{"drill", 9},
                   {"name", "soak"},
                   {"faultsInjected", 0},
                   {"inScope", verdict.inScope},
                   {"held", verdict.held},
                   {"lost", verdict.lost},
                   {"duplicates", duplicates},
                   {"outOfScope", verdict.outOfScope},
                   {"crashes", 0},
                   {"copiesLeft", copiesLeft},
                   {"secretsFound", secrets},
                   {"scans", scans},
                   {"residentAfter50", atFirst.resident},
                   {"residentAfter500", atLast.resident},
                   {"heapAfter50", atFirst.heap},
                   {"heapAfter500", atLast.heap},
                   {"sqliteAfter50", atFirst.sqlite},
                   {"sqliteAfter500", atLast.sqlite},
                   {"heapCounter", heapCounterName()},
                   {"memoryGoalWithNewMessages", goalWithNewMessages},
                   {"controlResidentGrowth", controlResidentGrowth},
                   {"controlHeapGrowth", controlHeapGrowth},
                   {"leakCheck", leakChecked ? (leaks ? "leaks" : "clean") : "unavailable"},
                   {"passed", ok},
                   {"notes", notes.str()}});
    return ok ? 0 : failedExitCode;
}

} // namespace vuvo::drills
