#include "CollectCommand.h"

#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/messages/MessagesCollector.h"
#include "core/sources/BackupDevice.h"
#include "core/sources/MessageSource.h"
#include "core/sources/SourceError.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/support/ISO8601.h"
#include "core/support/JSONWriter.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <ostream>

namespace tern::collect {
namespace {

constexpr std::string_view usage =
    "usage: vuvo-collect --db PATH [--device NAME-or-FOLDER] [--mode withBodies|metadataOnly] "
    "[--scope allThreads|knownContactsOnly] [--hints FILE] [--direction backfill|forward] "
    "[--from ROWID] [--batch N]";

std::int64_t parseInteger(const std::string& option, const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty()) {
        throw UsageError("The value of " + option + " must be a whole number.");
    }
    return value;
}

// A name as the terminal may show it: no control characters that could move the cursor or
// change colours.
std::string printable(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return shown;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

constexpr std::size_t flushBytes = 256 * 1024;

} // namespace

void appendLine(JSONWriter& writer, const MessageRecord& record) {
    writer.reset();
    record.writeJSON(writer);
    writer.buffer().push_back('\n');
}

std::size_t widenPipe(int descriptor, std::size_t bytes) {
#if defined(__linux__)
    const int capacity = ::fcntl(descriptor, F_GETPIPE_SZ);
    if (capacity < 0) {
        return 0;
    }
    if (static_cast<std::size_t>(capacity) >= bytes) {
        return static_cast<std::size_t>(capacity);
    }
    // Refused beyond the limit or the user's pipe allowance: the pipe keeps what it had.
    const int widened = ::fcntl(descriptor, F_SETPIPE_SZ, static_cast<int>(bytes));
    return static_cast<std::size_t>(widened < 0 ? capacity : widened);
#else
    (void)descriptor;
    (void)bytes;
    return 0;
#endif
}

CommandLine parseArguments(const std::vector<std::string>& arguments) {
    CommandLine command;
    bool haveDatabase = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size()) {
            throw UsageError(option.starts_with("--") ? "The option " + option + " needs a value."
                                                      : "Unexpected argument " + option + ".");
        }
        const std::string& value = arguments[++i];
        if (option == "--db") {
            command.databasePath = value;
            haveDatabase = true;
        } else if (option == "--device") {
            if (value.empty()) {
                throw UsageError("The device must be a folder name or a device name.");
            }
            command.device = value;
        } else if (option == "--mode") {
            const auto mode = collectionModeFromString(value);
            if (!mode) {
                throw UsageError("The mode must be withBodies or metadataOnly.");
            }
            command.walk.mode = *mode;
        } else if (option == "--scope") {
            const auto scope = threadScopeFromString(value);
            if (!scope) {
                throw UsageError("The scope must be allThreads or knownContactsOnly.");
            }
            command.walk.scope = *scope;
        } else if (option == "--hints") {
            command.hintsPath = value;
        } else if (option == "--direction") {
            if (value == "backfill") {
                command.walk.direction = Direction::backfill;
            } else if (value == "forward") {
                command.walk.direction = Direction::forward;
            } else {
                throw UsageError("The direction must be backfill or forward.");
            }
        } else if (option == "--from") {
            command.walk.from = parseInteger(option, value);
        } else if (option == "--batch") {
            const std::int64_t batch = parseInteger(option, value);
            if (batch < 1 || batch > std::numeric_limits<int>::max() - 1) {
                throw UsageError("The batch size must be at least 1.");
            }
            command.walk.batchLimit = static_cast<int>(batch);
        } else {
            throw UsageError("Unknown option " + option + ".");
        }
    }
    if (!haveDatabase || command.databasePath.empty()) {
        throw UsageError("The option --db PATH is required.");
    }
    return command;
}

std::unordered_set<std::string> readHints(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw FileSystemError("Could not read the hints file " + path + ": " +
                              std::strerror(errno) + ".");
    }
    std::unordered_set<std::string> hints;
    std::string line;
    while (std::getline(file, line)) {
        const std::string_view key = trimmed(line);
        if (!key.empty()) {
            hints.emplace(key);
        }
    }
    if (file.bad()) {
        throw FileSystemError("Could not read the hints file " + path + ".");
    }
    return hints;
}

WalkTotals walk(MessagesCollector& collector, const WalkOptions& options,
                const std::function<void(const MessageRecord&)>& onRecord) {
    const bool backfill = options.direction == Direction::backfill;
    const MessagesCollector::Options batchOptions{
        .mode = options.mode,
        .scope = options.scope,
        .batchLimit = options.batchLimit,
        .knownHandleHints = options.knownHandleHints,
    };
    WalkTotals totals;
    totals.lastCursor =
        options.from.value_or(backfill ? std::numeric_limits<std::int64_t>::max() : 0);
    // Each batch is handed back to the collector once its records are out, which fills them
    // again in place instead of allocating new ones for every message.
    MessagesCollector::Batch batch{};
    for (;;) {
        batch = backfill
                    ? collector.collectBackfill(totals.lastCursor, batchOptions, std::move(batch))
                    : collector.collect(totals.lastCursor, batchOptions, std::move(batch));
        ++totals.batches;
        totals.scanned += batch.scanned;
        totals.collected += static_cast<std::int64_t>(batch.records.size());
        totals.skippedOutOfScope += batch.skippedOutOfScope;
        totals.skippedUndecodable += batch.skippedUndecodable;
        totals.skippedNotUserContent += batch.skippedNotUserContent;
        for (const MessageRecord& record : batch.records) {
            onRecord(record);
        }
        totals.lastCursor = backfill ? batch.lowWatermark : batch.highWatermark;
        if (!batch.hasMore) {
            return totals;
        }
    }
}

std::string deviceListing(const std::vector<BackupDevice>& devices) {
    std::string listing;
    for (const BackupDevice& device : devices) {
        // Appended piece by piece: GCC 12 at -O3 sees a false overlap (-Wrestrict) in a chain of
        // temporaries built with operator+.
        listing.append("  ").append(printable(device.identifier)).append("  ");
        if (device.name) {
            listing.append("\"").append(printable(*device.name)).append("\"");
        } else {
            listing.append("(no name)");
        }
        listing += "  last backup ";
        listing += device.lastBackup ? ISO8601::format(*device.lastBackup) : "unknown";
        if (!device.finished) {
            listing += ", not finished";
        }
        listing += '\n';
    }
    return listing;
}

std::string totalsJSON(const WalkTotals& totals) {
    nlohmann::ordered_json json;
    json["scanned"] = totals.scanned;
    json["collected"] = totals.collected;
    json["skippedOutOfScope"] = totals.skippedOutOfScope;
    json["skippedUndecodable"] = totals.skippedUndecodable;
    json["skippedNotUserContent"] = totals.skippedNotUserContent;
    json["batches"] = totals.batches;
    json["lastCursor"] = totals.lastCursor;
    return json.dump();
}

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    CommandLine command;
    try {
        command = parseArguments(arguments);
    } catch (const UsageError& error) {
        err << error.description() << '\n' << usage << '\n';
        return 2;
    }
    try {
        if (command.hintsPath) {
            command.walk.knownHandleHints = readHints(*command.hintsPath);
        }
        const MessageSource source(command.databasePath, command.device);
        const auto snapshot = source.snapshot(ChatDatabaseSnapshot::temporaryDirectory());
        const SQLiteDatabase database(snapshot->databasePath());
        MessagesCollector collector(database);
        // The lines go out in pieces of about flushBytes: one write per piece instead of one per
        // record, and memory stays the same however long the history is.
        std::string lines;
        lines.reserve(flushBytes + flushBytes / 4);
        JSONWriter writer(lines, JSONWriter::InvalidUTF8::replace);
        const WalkTotals totals =
            walk(collector, command.walk, [&out, &lines, &writer](const MessageRecord& record) {
                // Invalid UTF-8 cannot reach here (the SQLite layer repairs text), but a record
                // must never abort the walk halfway through its output.
                appendLine(writer, record);
                if (lines.size() >= flushBytes) {
                    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
                    lines.clear();
                }
            });
        out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
        out.flush();
        err << totalsJSON(totals) << '\n';
        return 0;
    } catch (const SourceError& error) {
        out.flush();
        err << error.description() << '\n';
        if (!error.devices().empty()) {
            err << deviceListing(error.devices())
                << "Choose one with --device and its folder name or its name.\n";
        }
        return 1;
    } catch (const Error& error) {
        out.flush();
        err << error.description() << '\n';
        return 1;
    } catch (const std::exception& error) {
        out.flush();
        err << "vuvo-collect failed: " << error.what() << '\n';
        return 1;
    }
}

} // namespace tern::collect
