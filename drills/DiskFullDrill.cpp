// Disk full during the copy: the collector's temporary directory is a small tmpfs with less room
// than the database. The scan must fail with the snapshot's copy error and leave nothing behind;
// once there is room, the next scan collects everything in scope.

#include "drills/DrillDatabase.h"
#include "drills/DrillRig.h"
#include "drills/Drills.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace vuvo::drills {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr int messagesInDatabase = 4000;

std::string sizeOption(std::uintmax_t bytes) {
    // tmpfs sizes are whole pages.
    const std::uintmax_t kibibytes = std::max<std::uintmax_t>((bytes / 4096) * 4, 4);
    return "size=" + std::to_string(kibibytes) + "k,mode=0700";
}

// Mounts a fresh tmpfs of that size at the folder; the error text when it cannot.
std::optional<std::string> mountSmall(const fs::path& folder, std::uintmax_t bytes) {
    const std::string options = sizeOption(bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return std::string(std::strerror(errno));
    }
    return std::nullopt;
}

void unmount(const fs::path& folder) {
    if (::umount2(folder.c_str(), 0) != 0) {
        ::umount2(folder.c_str(), MNT_DETACH);
    }
}

void printSkipped(const std::string& why) {
    printLine(json{{"drill", 6},
                   {"name", "disk full during the copy"},
                   {"faultsInjected", 0},
                   {"inScope", 0},
                   {"held", 0},
                   {"lost", 0},
                   {"duplicates", 0},
                   {"outOfScope", 0},
                   {"crashes", 0},
                   {"copiesLeft", 0},
                   {"secretsFound", 0},
                   {"skipped", true},
                   {"passed", true},
                   {"notes", "skipped: " + why}});
}

} // namespace

int runDiskFullDrill(const DrillContext& context) {
    if (::geteuid() != 0) {
        printSkipped("mounting a tmpfs needs root, and this run is not root");
        return 0;
    }
    const fs::path folder = context.work / "disk-full";
    fs::remove_all(folder);
    const fs::path source = folder / "Library" / "Messages" / "chat.db";
    const fs::path small = folder / "small-tmp";
    fs::create_directories(source.parent_path());
    fs::create_directories(small);

    std::vector<WrittenMessage> written;
    std::unordered_set<std::string> hints;
    std::vector<std::string> privateTexts;
    {
        DrillDatabase database(source);
        written = database.addMessages(messagesInDatabase);
        hints = database.hints();
        privateTexts = database.privateTexts();
        database.close();
    }
    const std::uintmax_t size = fs::file_size(source);

    DrillProcess process(*context.argc, context.argv, folder);
    ScanRig rig(process.server(), "drill6", CollectorService::Options{source, small});
    for (const std::string& text : privateTexts) {
        rig.log().forbid(text);
    }

    std::vector<std::string> problems;
    // Room for nothing much, for half of the file, and for all of it but the last two pages.
    const std::vector<std::uintmax_t> rooms{16 * 1024, size / 2, size - 8 * 1024};
    int faults = 0;
    std::int64_t copiesLeft = 0;
    std::ostringstream notes;
    notes << "database " << size / 1024 << " KiB; tmpfs of";
    for (const std::uintmax_t room : rooms) {
        if (const auto failure = mountSmall(small, room)) {
            if (faults == 0) {
                printSkipped("mount -t tmpfs failed: " + *failure);
                return 0;
            }
            problems.push_back("a later mount failed");
            break;
        }
        ++faults;
        notes << " " << room / 1024 << " KiB";
        const auto summary =
            rig.scan(tern::CollectionMode::withBodies, tern::ThreadScope::knownContactsOnly, hints);
        const std::string error = summary && summary->error ? summary->error->toStdString() : "";
        if (!error.starts_with("Could not copy " + source.string() + ": ") ||
            error.find("No space left on device") == std::string::npos) {
            problems.push_back("a scan without room did not end in the copy-failed error");
        }
        const std::size_t left = leftoverCopies(small);
        copiesLeft += static_cast<std::int64_t>(left);
        if (left > 0 || !fs::is_empty(small)) {
            problems.push_back("the failed copy left files in the temporary directory");
        }
        const Cursors cursors = rig.cursors();
        if (cursors.watermark != 0 || cursors.backfillDone ||
            cursors.backfillCursor != WatermarkStore::initialBackfillCursor) {
            problems.push_back("a failed copy moved the cursors");
        }
        unmount(small);
    }
    notes << ", each ended in the copy-failed error";

    // The same folder with room.
    if (const auto failure = mountSmall(small, 64 * 1024 * 1024)) {
        problems.push_back("the roomy mount failed: " + *failure);
    }
    const auto summary =
        rig.scan(tern::CollectionMode::withBodies, tern::ThreadScope::knownContactsOnly, hints);
    const bool succeeded = summary && !summary->error;
    if (!succeeded) {
        problems.push_back("the scan with room failed");
    }
    const std::size_t left = leftoverCopies(small);
    copiesLeft += static_cast<std::int64_t>(left);
    unmount(small);

    const Cursors cursors = rig.cursors();
    Expectations expectations;
    expectations.allThreads = false;
    const Verdict verdict =
        judge(written, readableRows(source, written), rig, cursors, expectations);
    if (verdict.held != verdict.inScope || verdict.lost > 0 || verdict.outOfScope > 0 ||
        verdict.wrongBodies > 0 || !cursors.backfillDone) {
        problems.push_back("the scan with room did not collect everything in scope");
    }
    if (copiesLeft > 0) {
        problems.push_back("private copies left behind");
    }
    notes << "; the scan with room " << (succeeded ? "succeeded" : "FAILED");
    for (const std::string& problem : problems) {
        notes << "; FAILED: " << problem;
    }
    const bool ok = problems.empty();
    printLine(json{{"drill", 6},
                   {"name", "disk full during the copy"},
                   {"faultsInjected", faults},
                   {"inScope", verdict.inScope},
                   {"held", verdict.held},
                   {"lost", verdict.lost},
                   {"duplicates", verdict.duplicates},
                   {"outOfScope", verdict.outOfScope},
                   {"crashes", 0},
                   {"copiesLeft", copiesLeft},
                   {"secretsFound", rig.log().linesWithForbiddenText()},
                   {"passed", ok},
                   {"notes", notes.str()}});
    fs::remove_all(folder / "Library");
    return ok ? 0 : failedExitCode;
}

} // namespace vuvo::drills
