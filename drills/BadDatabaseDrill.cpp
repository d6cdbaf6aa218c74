// Bad databases: damaged, cut short, missing tables or columns, odd blobs and text, replaced by an
// older copy. Each case runs in a child process of its own, so that a crash is counted rather than
// ending the drill; the parent only spawns the children and adds up their lines.

#include "core/support/UTF8.h"
#include "drills/DrillDatabase.h"
#include "drills/DrillRig.h"
#include "drills/Drills.h"
#include "tests/support/KeyedArchiveBlob.h"
#include "tests/support/TypedStreamBlob.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vuvo::drills {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr int baseMessages = 2400;
constexpr int randomPageCopies = 100;
constexpr std::size_t mebibyte = std::size_t{1} << 20;
// How many cases run at the same time.
constexpr int parallelChildren = 4;

enum class Kind {
    truncated,
    randomPages,
    dropTable,
    dropColumn,
    hugeGarbageBlob,
    hugeClaimedLength,
    hugeText,
    oversizedText,
    malformedBlobs,
    invalidUTF8,
    metadataOnly,
    replacedAfterWalk,
    replacedMidWalk,
};

struct Case {
    std::string name;
    Kind kind;
    // truncated: eighths of the file (negative: bytes from the end, 0..: see below);
    // randomPages: the copy's number.
    int parameter = 0;
    std::string table;
    std::string column;
    // The error the case must end in; empty: an error of the reading components or correct
    // collection, whichever the damage gives.
    std::string expectedError;
    // Empty expectedError and this set: only correct collection will do.
    bool mustCollect = false;
};

// Truncation lengths: absolute byte counts first, then fractions of the file.
struct Cut {
    const char* name;
    std::int64_t bytes; // >= 0: this many bytes; < 0: the file's size plus this
    int eighths;        // used when bytes is 0 and eighths > 0
};
constexpr std::array<Cut, 10> cuts{{
    {"0-bytes", 0, 0},
    {"100-bytes", 100, 0},
    {"1-page", 4096, 0},
    {"2-pages", 8192, 0},
    {"1-eighth", 0, 1},
    {"quarter", 0, 2},
    {"half", 0, 4},
    {"three-quarters", 0, 6},
    {"all-but-1-page", -4096, 0},
    {"all-but-1-byte", -1, 0},
}};

const std::string schemaError = "chat.db schema unexpected: ";
const std::string prepareError = "sqlite prepare failed: ";

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (int index = 0; index < static_cast<int>(cuts.size()); ++index) {
        cases.push_back({std::string("truncated-") + cuts[static_cast<std::size_t>(index)].name,
                         Kind::truncated, index});
    }
    for (int copy = 0; copy < randomPageCopies; ++copy) {
        cases.push_back({"random-pages-" + std::to_string(copy), Kind::randomPages, copy});
    }
    const auto dropTable = [&cases](const std::string& table, const std::string& error,
                                    bool collect) {
        Case c{"drop-table-" + table, Kind::dropTable};
        c.table = table;
        c.expectedError = error;
        c.mustCollect = collect;
        cases.push_back(c);
    };
    dropTable("message", schemaError, false);
    dropTable("handle", schemaError, false);
    dropTable("chat", {}, true);
    dropTable("chat_handle_join", {}, true);
    dropTable("chat_message_join", prepareError, false);
    const auto dropColumn = [&cases](const std::string& table, const std::string& column,
                                     const std::string& error, bool collect) {
        Case c{"drop-column-" + table + "." + column, Kind::dropColumn};
        c.table = table;
        c.column = column;
        c.expectedError = error;
        c.mustCollect = collect;
        cases.push_back(c);
    };
    dropColumn("message", "guid", schemaError, false);
    dropColumn("message", "date", schemaError, false);
    dropColumn("message", "is_from_me", schemaError, false);
    dropColumn("message", "text", prepareError, false);
    dropColumn("message", "handle_id", prepareError, false);
    dropColumn("message", "attributedBody", {}, true);
    dropColumn("message", "item_type", {}, true);
    dropColumn("handle", "id", prepareError, false);
    dropColumn("chat", "style", {}, true);
    const auto collecting = [&cases](const std::string& name, Kind kind) {
        Case c{name, kind};
        c.mustCollect = true;
        cases.push_back(c);
    };
    collecting("huge-garbage-attributedBody", Kind::hugeGarbageBlob);
    collecting("huge-claimed-length-attributedBody", Kind::hugeClaimedLength);
    collecting("huge-text-attributedBody", Kind::hugeText);
    collecting("oversized-text-attributedBody", Kind::oversizedText);
    collecting("malformed-attributedBody", Kind::malformedBlobs);
    collecting("invalid-utf8-text", Kind::invalidUTF8);
    collecting("metadata-only", Kind::metadataOnly);
    collecting("replaced-by-older-after-walk", Kind::replacedAfterWalk);
    collecting("replaced-by-older-mid-walk", Kind::replacedMidWalk);
    return cases;
}

bool isComponentError(const std::string& error) {
    for (const char* prefix :
         {"sqlite open failed", "sqlite prepare failed", "sqlite step failed",
          "chat.db schema unexpected", "Could not copy", "Messages database not found"}) {
        if (error.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The error without the case folder's path, and short: it goes to the drill's output.
std::string shortError(std::string error, const fs::path& folder) {
    const std::string path = folder.string();
    for (std::size_t at = error.find(path); at != std::string::npos; at = error.find(path)) {
        error.replace(at, path.size(), "<case>");
    }
    if (const auto dash = error.find(" \u2014 SELECT"); dash != std::string::npos) {
        error.erase(dash);
    }
    return error.size() > 160 ? error.substr(0, 160) : error;
}

void truncateFile(const fs::path& file, const Cut& cut) {
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    std::int64_t length = cut.bytes;
    if (cut.bytes < 0) {
        length = size + cut.bytes;
    } else if (cut.eighths > 0) {
        length = size * cut.eighths / 8;
    }
    fs::resize_file(file, static_cast<std::uintmax_t>(std::clamp<std::int64_t>(length, 0, size)));
}

// Writes random bytes over one to three random pages (a quarter of the time over a whole page).
// Returns what was done, for the case's line.
json damagePages(const fs::path& file, std::mt19937_64& random) {
    const auto size = static_cast<std::size_t>(fs::file_size(file));
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    std::array<unsigned char, 2> header{};
    stream.seekg(16);
    stream.read(reinterpret_cast<char*>(header.data()), 2);
    std::size_t pageSize = (std::size_t{header[0]} << 8U) | header[1];
    if (pageSize == 1) {
        pageSize = 65536;
    }
    if (pageSize < 512) {
        pageSize = 4096;
    }
    const std::size_t pages = std::max<std::size_t>(size / pageSize, 1);
    json damaged = json::array();
    const int count = std::uniform_int_distribution<int>(1, 3)(random);
    for (int index = 0; index < count; ++index) {
        const std::size_t page = std::uniform_int_distribution<std::size_t>(0, pages - 1)(random);
        const bool whole = std::uniform_int_distribution<int>(0, 3)(random) == 0;
        std::size_t offset = 0;
        std::size_t length = pageSize;
        if (!whole) {
            offset = std::uniform_int_distribution<std::size_t>(0, pageSize - 1)(random);
            length = std::uniform_int_distribution<std::size_t>(
                1, std::min<std::size_t>(pageSize - offset, 256))(random);
        }
        std::vector<char> bytes(length);
        for (char& byte : bytes) {
            byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
        }
        stream.seekp(static_cast<std::streamoff>(page * pageSize + offset));
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        damaged.push_back({{"page", page + 1}, {"offset", offset}, {"length", length}});
    }
    return damaged;
}

// Drops the column, or renames it away where SQLite refuses to drop it (a UNIQUE or indexed
// column): to a reader both look the same.
void removeColumn(DrillDatabase& database, const std::string& table, const std::string& column) {
    try {
        database.builder().execute("ALTER TABLE " + table + " DROP COLUMN " + column);
    } catch (const std::exception&) {
        database.builder().execute("ALTER TABLE " + table + " RENAME COLUMN " + column + " TO " +
                                   column + "_removed");
    }
}

tern::Bytes randomBytes(std::size_t size, std::mt19937_64& random) {
    tern::Bytes bytes(size);
    for (std::size_t index = 0; index + 8 <= size; index += 8) {
        const std::uint64_t value = random();
        for (std::size_t byte = 0; byte < 8; ++byte) {
            bytes[index + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
        }
    }
    return bytes;
}

// Blobs no Messages version writes: every one must leave its record flagged bodyUnavailable.
std::vector<tern::Bytes> malformedBlobs(std::mt19937_64& random) {
    std::vector<tern::Bytes> blobs;
    const tern::Bytes typed = tern::testing::typedStreamBlob("fake text cut short");
    for (const std::size_t cut : {std::size_t{1}, std::size_t{12}, typed.size() / 2}) {
        blobs.emplace_back(typed.begin(), typed.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    // The header and the string class, then a '+' whose length runs past the end.
    tern::Bytes header(typed.begin(),
                       typed.begin() + static_cast<std::ptrdiff_t>(typed.size() / 2));
    blobs.push_back(header);
    // Not UTF-8 where the text should be.
    {
        tern::Bytes bad = tern::testing::typedStreamBlob("fake");
        const std::string needle = "fake";
        const auto at = std::search(bad.begin(), bad.end(), needle.begin(), needle.end());
        if (at != bad.end()) {
            std::fill(at, at + 4, std::uint8_t{0xFF});
        }
        blobs.push_back(bad);
    }
    // Keyed archives: a root that refers to itself, a reference past the end, a wrong class.
    {
        tern::testing::KeyedArchiveBlob archive;
        const std::uint64_t self = archive.nextIndex();
        archive.addRef({self});
        blobs.push_back(archive.build({self}));
    }
    {
        tern::testing::KeyedArchiveBlob archive;
        const std::uint64_t root =
            archive.addObject({{"NSString", tern::testing::KeyedArchiveBlob::Ref{999}}});
        blobs.push_back(archive.build({root}));
    }
    {
        tern::testing::KeyedArchiveBlob archive;
        const std::uint64_t type = archive.addClass({"NSDate", "NSObject"});
        const std::uint64_t root =
            archive.addObject({{"$class", tern::testing::KeyedArchiveBlob::Ref{type}}});
        blobs.push_back(archive.build({root}));
    }
    {
        const tern::Bytes keyed = tern::testing::keyedArchiveBlob("fake text cut short");
        blobs.emplace_back(keyed.begin(),
                           keyed.begin() + static_cast<std::ptrdiff_t>(keyed.size() / 2));
    }
    blobs.push_back(randomBytes(4096, random));
    blobs.push_back(tern::Bytes{0x00});
    return blobs;
}

struct CaseOutcome {
    std::optional<ScanSummary> first;
    std::optional<ScanSummary> second;
};

std::string errorOf(const std::optional<ScanSummary>& summary) {
    if (!summary) {
        return "no scan started";
    }
    return summary->error ? summary->error->toStdString() : std::string();
}

// The child's work for one case.
class CaseRun {
public:
    CaseRun(const DrillContext& context, const Case& testCase, int index)
        : m_context(context)
        , m_case(testCase)
        , m_index(index)
        , m_folder(context.work / "bad-databases" / (std::to_string(index) + "-" + testCase.name))
        , m_source(m_folder / "Library" / "Messages" / "chat.db")
        , m_temporary(m_folder / "tmp") {}

    int run() {
        fs::remove_all(m_folder);
        fs::create_directories(m_source.parent_path());
        fs::create_directories(m_temporary);
        std::mt19937_64 random(m_context.seed ^ (0x9E3779B97F4A7C15ULL * (m_index + 1)));
        json details = json::object();
        Expectations expectations;

        auto database = std::make_unique<DrillDatabase>(m_source);
        std::vector<WrittenMessage> written = database->addMessages(baseMessages);
        const std::vector<std::string> privateTexts = database->privateTexts();
        const std::unordered_set<std::string> hints = database->hints();
        tern::ThreadScope scope = tern::ThreadScope::knownContactsOnly;
        tern::CollectionMode mode = tern::CollectionMode::withBodies;

        switch (m_case.kind) {
        case Kind::truncated:
            database->close();
            truncateFile(m_source, cuts[static_cast<std::size_t>(m_case.parameter)]);
            scope = tern::ThreadScope::allThreads;
            expectations.checkBodies = false;
            break;
        case Kind::randomPages:
            database->close();
            details["damage"] = damagePages(m_source, random);
            // Damaged conversation tables can move messages in or out of scope; reading every
            // conversation keeps the comparison about rows alone.
            scope = tern::ThreadScope::allThreads;
            expectations.checkBodies = false;
            break;
        case Kind::dropTable:
            database->builder().execute("DROP TABLE " + m_case.table);
            database->close();
            if (m_case.table == "chat" || m_case.table == "chat_handle_join") {
                scope = tern::ThreadScope::allThreads;
            }
            break;
        case Kind::dropColumn:
            removeColumn(*database, m_case.table, m_case.column);
            database->close();
            if (m_case.column == "attributedBody") {
                expectations.checkBodies = false;
            }
            break;
        case Kind::hugeGarbageBlob:
            written.push_back(
                database->addRawMessage(std::nullopt, randomBytes(64 * mebibyte, random), {}));
            database->close();
            break;
        case Kind::hugeClaimedLength: {
            // A typed stream whose text run claims 2^40 bytes, padded to 64 MiB.
            tern::Bytes blob = tern::testing::typedStreamBlob("x");
            const std::string name = "NSString";
            const auto string = std::search(blob.begin(), blob.end(), name.begin(), name.end());
            const auto plus = std::find(string, blob.end(), std::uint8_t{'+'});
            blob.erase(plus + 1, blob.end());
            for (const int byte : {0x83, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}) {
                blob.push_back(static_cast<std::uint8_t>(byte));
            }
            blob.resize(64 * mebibyte, std::uint8_t{'a'});
            written.push_back(database->addRawMessage(std::nullopt, blob, {}));
            database->close();
            break;
        }
        case Kind::hugeText:
        case Kind::oversizedText: {
            // 16 MiB fit one request to the reference backend; 64 MiB are more than it takes, so
            // that record must arrive without its text, flagged as having one.
            const bool fits = m_case.kind == Kind::hugeText;
            const std::size_t size = (fits ? 16 : 64) * mebibyte;
            const std::string text = "fake text " + std::string(size, 'z');
            written.push_back(
                database->addRawMessage(std::nullopt, tern::testing::typedStreamBlob(text),
                                        fits ? std::optional<std::string>(text) : std::nullopt));
            database->close();
            break;
        }
        case Kind::malformedBlobs:
            for (const tern::Bytes& blob : malformedBlobs(random)) {
                written.push_back(database->addRawMessage(std::nullopt, blob, {}));
            }
            database->close();
            break;
        case Kind::invalidUTF8:
            for (const std::string& bytes :
                 {std::string("fake \xC3\x28 text"), std::string("fake \xFF\xFE text"),
                  std::string("fake \xC0\xAF overlong"), std::string("fake \xED\xA0\x80 surrogate"),
                  std::string("fake \xE2\x82"), std::string("fake \xF4\x90\x80\x80 beyond"),
                  std::string("fake\0hidden", 11)}) {
                const std::string visible(bytes.c_str());
                written.push_back(
                    database->addRawMessage(bytes, std::nullopt, tern::UTF8::repaired(visible)));
            }
            database->close();
            break;
        case Kind::metadataOnly:
            database->close();
            mode = tern::CollectionMode::metadataOnly;
            expectations.metadataOnly = true;
            break;
        case Kind::replacedAfterWalk:
        case Kind::replacedMidWalk:
            database->close();
            break;
        }
        database.reset();
        expectations.allThreads = scope == tern::ThreadScope::allThreads;

        DrillProcess process(*m_context.argc, m_context.argv, m_folder);
        ScanRig rig(process.server(), "drill5-" + std::to_string(m_index),
                    CollectorService::Options{m_source, m_temporary});
        for (const std::string& text : privateTexts) {
            rig.log().forbid(text);
        }

        json result{{"case", m_case.name}, {"index", m_index}};
        std::vector<std::string> problems;
        std::string error;
        bool collected = false;

        if (m_case.kind == Kind::replacedAfterWalk || m_case.kind == Kind::replacedMidWalk) {
            runReplaced(rig, hints, written, problems, details);
            error = m_lastError;
            collected = error.empty();
        } else {
            const std::map<std::int64_t, std::string> before = readableRows(m_source, written);
            CaseOutcome outcome;
            outcome.first = rig.scan(mode, scope, hints);
            const Cursors afterFirst = rig.cursors();
            outcome.second = rig.scan(mode, scope, hints);
            const Cursors afterSecond = rig.cursors();
            error = errorOf(outcome.first);
            collected = error.empty();
            if (errorOf(outcome.second) != error) {
                problems.push_back("the second scan ended differently from the first");
            }
            if (afterFirst.watermark != afterSecond.watermark ||
                afterFirst.backfillCursor != afterSecond.backfillCursor ||
                afterFirst.backfillDone != afterSecond.backfillDone) {
                problems.push_back("the second scan moved the cursors");
            }
            const Verdict verdict = judge(written, before, rig, afterSecond, expectations);
            result["verdict"] = verdict.toJSON();
            result["cursors"] = afterSecond.toJSON();
            result["readable"] = before.size();
            if (outcome.first) {
                result["undecodable"] = outcome.first->skippedUndecodable;
            }
            checkVerdict(verdict, expectations, collected, afterSecond, problems);
        }

        if (!collected) {
            if (!isComponentError(error)) {
                problems.push_back("ended in an error that is not the reading components' own");
            } else if (!m_case.expectedError.empty() && !error.starts_with(m_case.expectedError)) {
                problems.push_back("ended in another error than expected");
            }
            if (m_case.mustCollect) {
                problems.push_back("the database should have been collected");
            }
        } else if (!m_case.expectedError.empty()) {
            problems.push_back("collected although an error was expected");
        }
        const std::size_t copies = leftoverCopies(m_temporary);
        if (copies > 0) {
            problems.push_back("private copies left behind");
        }
        if (rig.log().linesWithForbiddenText() > 0) {
            problems.push_back("message text or a handle reached the log");
        }

        result["outcome"] = collected ? "collected" : "error";
        if (!collected) {
            result["error"] = shortError(error, m_folder);
        }
        result["copiesLeft"] = copies;
        result["secretsFound"] = rig.log().linesWithForbiddenText();
        if (!details.empty()) {
            result["details"] = details;
        }
        result["ok"] = problems.empty();
        if (!problems.empty()) {
            result["problems"] = problems;
        }
        printLine(result);
        progress("case " + std::to_string(m_index) + " " + m_case.name + ": " +
                 (collected ? "collected" : "error") + (problems.empty() ? "" : " — FAILED"));
        return problems.empty() ? 0 : failedExitCode;
    }

private:
    static void checkVerdict(const Verdict& verdict, const Expectations& expectations,
                             bool collected, const Cursors& cursors,
                             std::vector<std::string>& problems) {
        if (verdict.lost > 0) {
            problems.push_back("cursors moved past messages the backend does not hold");
        }
        if (verdict.outOfScope > 0) {
            problems.push_back("out-of-scope messages reached the backend");
        }
        if (verdict.wrongBodies > 0) {
            problems.push_back("bodies differ from the database's text");
        }
        if (expectations.metadataOnly && verdict.bodiesInMetadataOnly > 0) {
            problems.push_back("text was sent in metadataOnly mode");
        }
        if (collected && (verdict.held != verdict.inScope || !cursors.backfillDone)) {
            problems.push_back("a clean scan left readable messages behind");
        }
    }

    // The database is collected, then replaced by an older copy whose row ids start over and end
    // below the watermark (the first 1500 messages, then 100 that only the older copy has).
    void runReplaced(ScanRig& rig, const std::unordered_set<std::string>& hints,
                     const std::vector<WrittenMessage>& original,
                     std::vector<std::string>& problems, json& details) {
        const auto scope = tern::ThreadScope::knownContactsOnly;
        const auto mode = tern::CollectionMode::withBodies;
        std::stop_source stopAfterFirstBatch;
        if (m_case.kind == Kind::replacedMidWalk) {
            rig.log().setObserver([&stopAfterFirstBatch](const QString& line) {
                if (line.startsWith(QStringLiteral("batch accepted"))) {
                    stopAfterFirstBatch.request_stop();
                }
            });
        }
        const auto first = rig.scan(mode, scope, hints, stopAfterFirstBatch.get_token());
        rig.log().setObserver({});
        const Cursors beforeReplacement = rig.cursors();
        details["beforeReplacement"] = beforeReplacement.toJSON();
        if (!errorOf(first).empty()) {
            problems.push_back("the first scan failed");
        }
        if (m_case.kind == Kind::replacedMidWalk && beforeReplacement.backfillDone) {
            problems.push_back("the first scan was meant to stop inside the history walk");
        }

        const fs::path older = m_folder / "older.db";
        std::vector<WrittenMessage> olderMessages;
        {
            DrillDatabase database(older);
            olderMessages = database.addMessages(1500);
            database.setGuidPrefix("drill-restored");
            const auto added = database.addMessages(100);
            olderMessages.insert(olderMessages.end(), added.begin(), added.end());
            database.close();
        }
        fs::rename(older, m_source);

        const auto second = rig.scan(mode, scope, hints);
        m_lastError = errorOf(second);
        const auto third = rig.scan(mode, scope, hints);
        if (errorOf(third) != m_lastError) {
            problems.push_back("the scan after the replacement did not settle");
        }
        const Cursors cursors = rig.cursors();
        const std::map<std::int64_t, std::string> readable = readableRows(m_source, olderMessages);
        Expectations expectations;
        expectations.allThreads = false;
        Verdict verdict = judge(olderMessages, readable, rig, cursors, expectations);
        // Records of the first database are no strangers either.
        std::set<std::string> known;
        for (const std::vector<WrittenMessage>* list :
             std::initializer_list<const std::vector<WrittenMessage>*>{&original, &olderMessages}) {
            for (const WrittenMessage& message : *list) {
                known.insert(message.guid);
            }
        }
        verdict.unknown = 0;
        for (const auto& [guid, record] : rig.storedRecords()) {
            verdict.unknown += known.contains(guid) ? 0 : 1;
        }
        details["verdict"] = verdict.toJSON();
        details["cursors"] = cursors.toJSON();
        const std::int64_t highest = olderMessages.back().rowID;
        if (cursors.watermark != highest || !cursors.backfillDone) {
            problems.push_back("the cursors do not describe the older database");
        }
        checkVerdict(verdict, expectations, m_lastError.empty(), cursors, problems);
        // Everything the first database had in scope stays held as well.
        const auto stored = rig.storedRecords();
        std::int64_t originalMissing = 0;
        for (const WrittenMessage& message : original) {
            const bool covered = m_case.kind == Kind::replacedAfterWalk || message.rowID <= 1500;
            if (message.knownConversation && covered && !stored.contains(message.guid)) {
                ++originalMissing;
            }
        }
        if (originalMissing > 0 && m_case.kind == Kind::replacedAfterWalk) {
            problems.push_back("messages of the first database are missing");
        }
        // Re-reading the older copy sends its first messages again: the backend keeps one of
        // each, by guid.
        details["resentAfterReplacement"] = verdict.duplicates;
        m_verdict = verdict;
    }

    const DrillContext& m_context;
    const Case& m_case;
    int m_index;
    fs::path m_folder;
    fs::path m_source;
    fs::path m_temporary;
    std::string m_lastError;
    Verdict m_verdict;
};

struct Child {
    pid_t pid = -1;
    int index = 0;
    fs::path output;
    fs::path log;
};

Child spawnCase(const DrillContext& context, int index) {
    Child child;
    child.index = index;
    const fs::path folder = context.work / "bad-databases";
    fs::create_directories(folder);
    child.output = folder / ("case-" + std::to_string(index) + ".json");
    child.log = folder / ("case-" + std::to_string(index) + ".log");
    const std::string self = context.self.string();
    const std::string caseArgument = std::to_string(index);
    const std::string seed = std::to_string(context.seed);
    const std::string work = context.work.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(child.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(child.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
        }
        if (err >= 0) {
            ::dup2(err, STDERR_FILENO);
        }
        std::vector<char*> arguments{
            const_cast<char*>(self.c_str()),         const_cast<char*>("--case"),
            const_cast<char*>(caseArgument.c_str()), const_cast<char*>("--seed"),
            const_cast<char*>(seed.c_str()),         const_cast<char*>("--work"),
            const_cast<char*>(work.c_str()),         nullptr};
        ::execv(self.c_str(), arguments.data());
        ::_exit(127);
    }
    child.pid = pid;
    return child;
}

std::string readFile(const fs::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

} // namespace

int runBadDatabaseCase(const DrillContext& context, int caseIndex) {
    const std::vector<Case> cases = allCases();
    if (caseIndex < 0 || caseIndex >= static_cast<int>(cases.size())) {
        progress("no such case");
        return 2;
    }
    const Case& testCase = cases[static_cast<std::size_t>(caseIndex)];
    const int status = CaseRun(context, testCase, caseIndex).run();
    if (status == 0) {
        // The databases of some cases are large; a failed case keeps its folder for a look.
        std::error_code ignored;
        fs::remove_all(context.work / "bad-databases" /
                           (std::to_string(caseIndex) + "-" + testCase.name),
                       ignored);
    }
    return status;
}

bool runBadDatabaseDrill(const DrillContext& context) {
    const std::vector<Case> cases = allCases();
    progress("drill 5: " + std::to_string(cases.size()) + " bad databases, seed " +
             std::to_string(context.seed));
    const auto started = std::chrono::steady_clock::now();

    std::map<int, Child> running;
    std::map<int, std::pair<int, std::string>> finished; // index -> (status, line)
    int next = 0;
    while (next < static_cast<int>(cases.size()) || !running.empty()) {
        while (next < static_cast<int>(cases.size()) &&
               static_cast<int>(running.size()) < parallelChildren) {
            Child child = spawnCase(context, next);
            running.emplace(child.pid, child);
            ++next;
        }
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, 0);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        const auto found = running.find(done);
        if (found == running.end()) {
            continue;
        }
        std::string line = readFile(found->second.output);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        finished[found->second.index] = {status, line};
        running.erase(found);
    }

    std::int64_t inScope = 0;
    std::int64_t held = 0;
    std::int64_t lost = 0;
    std::int64_t duplicates = 0;
    std::int64_t resent = 0;
    std::int64_t outOfScope = 0;
    std::int64_t crashes = 0;
    std::int64_t copiesLeft = 0;
    std::int64_t secrets = 0;
    std::int64_t errors = 0;
    std::int64_t collectedCount = 0;
    std::int64_t unknown = 0;
    std::map<std::string, int> errorKinds;
    std::vector<std::string> failed;
    std::vector<std::string> crashed;
    for (const auto& [index, outcome] : finished) {
        const std::string& name = cases[static_cast<std::size_t>(index)].name;
        const auto& [status, line] = outcome;
        const json result = json::parse(line, nullptr, false);
        const bool exitedCleanly = WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                                         WEXITSTATUS(status) == failedExitCode);
        const std::string log =
            readFile(context.work / "bad-databases" / ("case-" + std::to_string(index) + ".log"));
        const bool sanitizerReport = log.find("ERROR: AddressSanitizer") != std::string::npos ||
                                     log.find("ERROR: LeakSanitizer") != std::string::npos ||
                                     log.find("runtime error:") != std::string::npos;
        if (!exitedCleanly || sanitizerReport || !result.is_object()) {
            ++crashes;
            crashed.push_back(name);
            continue;
        }
        json verdict = json::object();
        if (result.contains("verdict")) {
            verdict = result["verdict"];
        } else if (result.contains("details") && result["details"].contains("verdict")) {
            verdict = result["details"]["verdict"];
        }
        inScope += verdict.value("inScope", 0);
        held += verdict.value("held", 0);
        lost += verdict.value("lost", 0);
        outOfScope += verdict.value("outOfScope", 0);
        unknown += verdict.value("unknown", 0);
        if (result.contains("details") && result["details"].contains("resentAfterReplacement")) {
            resent += result["details"]["resentAfterReplacement"].get<std::int64_t>();
        } else {
            duplicates += verdict.value("duplicates", 0);
        }
        copiesLeft += result.value("copiesLeft", 0);
        secrets += result.value("secretsFound", 0);
        if (result.value("outcome", "") == "error") {
            ++errors;
            const std::string error = result.value("error", "");
            errorKinds[error.substr(0, error.find(':'))] += 1;
        } else {
            ++collectedCount;
        }
        if (!result.value("ok", false)) {
            failed.push_back(name);
        }
    }

    std::ostringstream notes;
    notes << "seed " << context.seed << "; " << collectedCount << " collected correctly, " << errors
          << " ended in the reading components' errors (";
    bool firstKind = true;
    for (const auto& [kind, count] : errorKinds) {
        notes << (firstKind ? "" : ", ") << kind << " " << count;
        firstKind = false;
    }
    notes << "); " << resent
          << " messages re-sent by design after a replacement (the backend keeps one per guid)";
    if (unknown > 0) {
        notes << "; " << unknown << " records with guids garbled by the damage";
    }
    if (!failed.empty()) {
        notes << "; FAILED:";
        for (const std::string& name : failed) {
            notes << " " << name;
        }
    }
    if (!crashed.empty()) {
        notes << "; CRASHED:";
        for (const std::string& name : crashed) {
            notes << " " << name;
        }
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    notes << "; " << seconds << " s";
    // The work folder outlives the drill only when a case went wrong.
    if (!failed.empty() || !crashed.empty()) {
        notes << "; case lines in " << (context.work / "bad-databases").string();
    }

    const bool ok = failed.empty() && crashed.empty() && lost == 0 && outOfScope == 0 &&
                    copiesLeft == 0 && secrets == 0 && finished.size() == cases.size();
    printLine(json{{"drill", 5},
                   {"name", "bad databases"},
                   {"faultsInjected", static_cast<std::int64_t>(cases.size())},
                   {"inScope", inScope},
                   {"held", held},
                   {"lost", lost},
                   {"duplicates", duplicates},
                   {"outOfScope", outOfScope},
                   {"crashes", crashes},
                   {"copiesLeft", copiesLeft},
                   {"secretsFound", secrets},
                   {"passed", ok},
                   {"notes", notes.str()}});
    return ok;
}

} // namespace vuvo::drills
