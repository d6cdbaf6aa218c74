#pragma once

#include "core/messages/CollectionMode.h"
#include "core/messages/MessageRecord.h"
#include "core/messages/ThreadScope.h"
#include "core/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tern {
class JSONWriter;
class MessagesCollector;
struct BackupDevice;
} // namespace tern

// vuvo-collect: walks a copy of a Messages database the way a scan does and prints every record
// that would be uploaded. Kept as a library so the tests and the benchmarks drive the same code.
namespace tern::collect {

enum class Direction { backfill, forward };

struct WalkOptions {
    CollectionMode mode = CollectionMode::withBodies;
    ThreadScope scope = ThreadScope::allThreads;
    Direction direction = Direction::backfill;
    // Backfill starts below it (default: the largest 64-bit value), forward above it (default 0).
    std::optional<std::int64_t> from;
    int batchLimit = 500;
    std::unordered_set<std::string> knownHandleHints;
};

struct CommandLine {
    // A database file, an iPhone backup folder or a folder of several backups.
    std::string databasePath;
    // Which backup of a folder of several: its folder name or its device name.
    std::optional<std::string> device;
    std::optional<std::string> hintsPath;
    WalkOptions walk;
};

struct WalkTotals {
    std::int64_t scanned = 0;
    std::int64_t collected = 0;
    std::int64_t skippedOutOfScope = 0;
    std::int64_t skippedUndecodable = 0;
    std::int64_t skippedNotUserContent = 0;
    std::int64_t batches = 0;
    std::int64_t lastCursor = 0;
};

// A command line that cannot be understood; the description says what is wrong.
class UsageError : public Error {
public:
    using Error::Error;
};

// Parses the arguments after the program name. Throws UsageError.
CommandLine parseArguments(const std::vector<std::string>& arguments);

// One match key per line; blank lines are skipped, surrounding white space trimmed. Throws
// FileSystemError when the file cannot be read.
std::unordered_set<std::string> readHints(const std::string& path);

// Calls the collector batch after batch until hasMore is false, moving the cursor to each batch's
// lowWatermark (backfill) or highWatermark (forward), and hands every record to onRecord in scan
// order.
WalkTotals walk(MessagesCollector& collector, const WalkOptions& options,
                const std::function<void(const MessageRecord&)>& onRecord);

// One record as vuvo-collect prints it: its JSON object (MessageRecord::writeJSON) and a newline,
// appended to the writer's buffer.
void appendLine(JSONWriter& writer, const MessageRecord& record);

// {"scanned":…,"collected":…,"skippedOutOfScope":…,"skippedUndecodable":…,
//  "skippedNotUserContent":…,"batches":…,"lastCursor":…}
std::string totalsJSON(const WalkTotals& totals);

// The devices of a folder of several backups, one line each, for the user to pick one with
// --device: folder name, device name, date of the last backup. Control characters in a name are
// shown as '?'. Never written anywhere but the terminal of the one who asked.
std::string deviceListing(const std::vector<BackupDevice>& devices);

// The most an unprivileged program may make a pipe hold (Linux's default pipe-max-size).
inline constexpr std::size_t widePipeBytes = std::size_t{1} << 20;

// Lets the pipe at `descriptor` hold `bytes`, so that the program does not wait for its reader
// after every 64 KiB piece of lines: on a busy machine each of those hand-overs waits for the
// reader to get a processor. Never narrows a pipe; leaves anything that is not a pipe alone.
// Returns the pipe's capacity afterwards, 0 for anything else.
std::size_t widenPipe(int descriptor, std::size_t bytes = widePipeBytes);

// The whole program: resolve the source, snapshot, open, walk, print. Records go to out, one JSON
// line each; the totals line and any error's description go to err. Returns the exit status (0, 1
// on error, 2 on a usage error).
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

} // namespace tern::collect
