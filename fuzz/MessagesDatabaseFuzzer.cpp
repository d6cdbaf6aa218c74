// Reads a crafted Messages database through the collector. The input is a recipe, not SQL: for
// each table the collector knows it picks a form (missing, a table, a view over a table of another
// name, a table without row ids, a name in other letter case), which of the table's columns exist
// and with which declared type, and the rows, whose values (integers at the edges, reals, texts
// that are not UTF-8, blobs, NULLs, ids that point at nothing) are bound as parameters. Only names
// from a fixed list ever reach SQL text. The file may then have a few bytes overwritten, as a
// damaged copy would. The collector then walks the whole history backwards and forwards as the
// scan runner does.
//
// Nothing may crash or fail with anything but the collector's and SQLite's own errors. Every
// batch keeps the batch invariants (its counts add up, its records lie beyond its bound in scan
// order, its watermarks move the cursor, every record encodes as the JSON that is uploaded), each
// walk ends, and when both walks complete they have read the same records; metadata-only reads the
// same rows as with bodies, and known contacts only a subset of all threads.
#include "core/messages/MessagesCollector.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/sqlite/SQLiteError.h"
#include "core/support/JSONWriter.h"
#include "core/support/UTF8.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using tern::MessagesCollector;
using Batch = MessagesCollector::Batch;

// A broken promise is a finding; the line tells which.
void require(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "requirement on line %d does not hold\n", line);
        std::abort();
    }
}

// Reads the recipe; past its end every read gives zero, so any input is a complete recipe.
class Recipe {
public:
    Recipe(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size) {}

    std::uint8_t next() { return m_position < m_size ? m_data[m_position++] : 0; }
    std::size_t next(std::size_t bound) { return bound == 0 ? 0 : next() % bound; }
    std::int64_t integer64() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value = (value << 8) | next();
        }
        return static_cast<std::int64_t>(value);
    }
    std::string bytes(std::size_t longest) {
        std::string text(next(longest + 1), '\0');
        for (char& c : text) {
            c = static_cast<char>(next());
        }
        return text;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// The tables the collector reads and the columns it names, with the type each has in a real
// database. ROWID is declared explicitly or left implicit, as the recipe says.
struct TableShape {
    const char* name;
    const char* upperName;
    std::vector<std::pair<const char*, const char*>> columns;
    bool hasRowID;
};

const std::array<TableShape, 5>& shapes() {
    static const std::array<TableShape, 5> all{{
        {"message",
         "MESSAGE",
         {{"guid", "TEXT"},
          {"text", "TEXT"},
          {"handle_id", "INTEGER"},
          {"date", "INTEGER"},
          {"is_from_me", "INTEGER"},
          {"service", "TEXT"},
          {"cache_has_attachments", "INTEGER"},
          {"attributedBody", "BLOB"},
          {"associated_message_type", "INTEGER"},
          {"item_type", "INTEGER"}},
         true},
        {"handle", "Handle", {{"id", "TEXT"}, {"service", "TEXT"}}, true},
        {"chat", "Chat", {{"guid", "TEXT"}, {"style", "INTEGER"}}, true},
        {"chat_handle_join",
         "CHAT_HANDLE_JOIN",
         {{"chat_id", "INTEGER"}, {"handle_id", "INTEGER"}},
         false},
        {"chat_message_join",
         "Chat_Message_Join",
         {{"chat_id", "INTEGER"}, {"message_id", "INTEGER"}},
         false},
    }};
    return all;
}

constexpr std::array<const char*, 6> kTypes = {"INTEGER", "TEXT", "BLOB", "REAL", "", "NUMERIC"};

// Texts as they appear in the columns: handles of both kinds (which the hints below match), guids,
// service names, and texts that are empty, hold a NUL or are not UTF-8.
constexpr std::array<const char*, 14> kTexts = {"+1 (555) 010-0001",
                                                "5550100002",
                                                "Person@Example.Invalid ",
                                                "555",
                                                "iMessage",
                                                "SMS",
                                                "chat-guid-1",
                                                "",
                                                "fake text",
                                                "caf\xC3\xA9",
                                                "\xED\xA0\x80",
                                                "\xFF\xFE",
                                                "42",
                                                "7e2"};

// A typedstream attributed body holding "fake text", for rows whose text column is empty.
const std::string& typedStreamBody() {
    static constexpr char bytes[] = "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12"
                                    "NSAttributedString\x00\x84\x84\x08"
                                    "NSObject\x00\x85\x92\x84\x84\x84\x08"
                                    "NSString\x01\x94\x84\x01+\x09"
                                    "fake text\x86\x84\x02iI\x01\x09\x92\x84\x84\x84\x0c"
                                    "NSDictionary\x00\x94\x84\x01i\x00\x86";
    static const std::string blob(bytes, sizeof bytes - 1);
    return blob;
}

struct Value {
    enum class Kind { null, integer, real, text, blob } kind = Kind::null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;
};

// A value for a column: mostly what a real database holds there, sometimes anything.
Value value(Recipe& recipe, const char* column, std::size_t row) {
    Value v;
    const std::string name = column;
    switch (recipe.next(10)) {
    case 0:
        return v;
    case 1:
        v.kind = Value::Kind::integer;
        v.integer = recipe.integer64();
        return v;
    case 2:
        v.kind = Value::Kind::real;
        v.real = static_cast<double>(recipe.integer64()) / 1024.0;
        return v;
    case 3:
        v.kind = Value::Kind::text;
        v.bytes = kTexts[recipe.next(kTexts.size())];
        return v;
    case 4:
        v.kind = Value::Kind::blob;
        v.bytes = recipe.next(2) == 0 ? typedStreamBody() : recipe.bytes(24);
        return v;
    default:
        break;
    }
    // The usual value of the column.
    if (name == "guid") {
        v.kind = Value::Kind::text;
        v.bytes = "guid-" + std::to_string(recipe.next(4) == 0 ? recipe.next(3) : row);
    } else if (name == "text") {
        v.kind = Value::Kind::text;
        v.bytes = kTexts[recipe.next(kTexts.size())];
    } else if (name == "date") {
        // Nanoseconds or, in older databases, seconds since 2001.
        v.kind = Value::Kind::integer;
        v.integer = recipe.next(3) == 0 ? 700000000 + recipe.next()
                                        : 700000000000000000 + recipe.next() * 1000000000LL;
    } else if (name == "service" || name == "id") {
        v.kind = Value::Kind::text;
        v.bytes = kTexts[recipe.next(kTexts.size())];
    } else if (name == "attributedBody") {
        v.kind = Value::Kind::blob;
        v.bytes = recipe.next(2) == 0 ? typedStreamBody() : recipe.bytes(16);
    } else if (name == "style") {
        v.kind = Value::Kind::integer;
        v.integer = recipe.next(3) == 0 ? 45 : 43;
    } else {
        // Ids, flags and types: small numbers that point at the other tables' rows.
        v.kind = Value::Kind::integer;
        v.integer = static_cast<std::int64_t>(recipe.next(8)) - 1;
    }
    return v;
}

void bind(sqlite3_stmt* statement, int index, const Value& v) {
    switch (v.kind) {
    case Value::Kind::null:
        sqlite3_bind_null(statement, index);
        break;
    case Value::Kind::integer:
        sqlite3_bind_int64(statement, index, v.integer);
        break;
    case Value::Kind::real:
        sqlite3_bind_double(statement, index, v.real);
        break;
    case Value::Kind::text:
        sqlite3_bind_text(statement, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                          SQLITE_TRANSIENT);
        break;
    case Value::Kind::blob:
        sqlite3_bind_blob(statement, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                          SQLITE_TRANSIENT);
        break;
    }
}

// Runs a statement built from the fixed names above; a failure (a view over a missing column, a
// row a constraint refuses) leaves that piece out, as drift does.
void execute(sqlite3* db, const std::string& sql) {
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// A column of one table as the recipe made it.
struct Column {
    std::string name;
    std::string type;
};

void buildTable(sqlite3* db, Recipe& recipe, const TableShape& shape) {
    const std::size_t form = recipe.next(10);
    if (form == 0) {
        return; // missing
    }
    const bool asView = form == 1;
    const bool withoutRowID = form == 2;
    const bool otherCase = form == 3;
    const std::string tableName = asView      ? std::string(shape.name) + "_rows"
                                  : otherCase ? shape.upperName
                                              : shape.name;

    std::vector<Column> columns;
    std::size_t rowIDForm = 0;
    if (shape.hasRowID || withoutRowID) {
        // 0: INTEGER PRIMARY KEY; 1: implicit; 2: a plain column of another type named ROWID.
        rowIDForm = withoutRowID ? 0 : recipe.next(6) < 4 ? 0 : recipe.next(3);
        if (rowIDForm == 0) {
            columns.push_back({"ROWID", "INTEGER PRIMARY KEY"});
        } else if (rowIDForm == 2) {
            columns.push_back({"ROWID", kTypes[recipe.next(kTypes.size())]});
        }
    }
    for (const auto& [name, type] : shape.columns) {
        const std::size_t choice = recipe.next(12);
        if (choice == 0) {
            continue; // the column is missing
        }
        columns.push_back({name, choice == 1 ? kTypes[recipe.next(kTypes.size())] : type});
    }
    if (columns.empty()) {
        columns.push_back({"unrelated", "TEXT"});
    }

    std::string sql = "CREATE TABLE " + tableName + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        sql += (i ? ", " : "") + columns[i].name + " " + columns[i].type;
    }
    if (withoutRowID) {
        sql += ") WITHOUT ROWID";
    } else {
        sql += ")";
    }
    execute(db, sql);
    if (asView) {
        // The view shows the table's columns under their names, with or without the row id.
        execute(db, std::string("CREATE VIEW ") + shape.name + " AS SELECT " +
                        (recipe.next(2) == 0 ? "rowid AS ROWID, " : "") + "* FROM " + tableName);
    }

    std::string insert = "INSERT INTO " + tableName + " (";
    std::string placeholders;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        insert += (i ? ", " : "") + columns[i].name;
        placeholders += i ? ", ?" : "?";
    }
    insert += ") VALUES (" + placeholders + ")";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, insert.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return;
    }
    const std::size_t rows = recipe.next(std::string(shape.name) == "message" ? 17 : 9);
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            Value v;
            if (columns[i].name == "ROWID" && recipe.next(4) != 0) {
                // Row ids as a database numbers them, now and then out of order.
                v.kind = Value::Kind::integer;
                v.integer = static_cast<std::int64_t>(row) + 1 +
                            (recipe.next(6) == 0 ? static_cast<std::int64_t>(recipe.next(40)) : 0);
            } else {
                v = value(recipe, columns[i].name.c_str(), row);
            }
            bind(statement, static_cast<int>(i) + 1, v);
        }
        sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    sqlite3_finalize(statement);
}

bool buildDatabase(const std::string& path, Recipe& recipe) {
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    execute(db, "PRAGMA journal_mode=OFF");
    execute(db, "PRAGMA synchronous=OFF");
    execute(db, "BEGIN");
    for (const TableShape& shape : shapes()) {
        buildTable(db, recipe, shape);
    }
    execute(db, "COMMIT");
    sqlite3_close_v2(db);

    // A damaged copy: a few bytes overwritten anywhere in the file.
    if (recipe.next(8) == 0) {
        if (std::FILE* file = std::fopen(path.c_str(), "r+b")) {
            for (std::size_t i = 1 + recipe.next(4); i > 0; --i) {
                const long offset = static_cast<long>(recipe.next()) * 64 + recipe.next(64);
                if (std::fseek(file, offset, SEEK_SET) == 0) {
                    std::fputc(recipe.next(), file);
                }
            }
            std::fclose(file);
        }
    }
    return true;
}

MessagesCollector::Options options(Recipe& recipe) {
    MessagesCollector::Options chosen{
        recipe.next(2) == 0 ? tern::CollectionMode::withBodies : tern::CollectionMode::metadataOnly,
        recipe.next(2) == 0 ? tern::ThreadScope::allThreads : tern::ThreadScope::knownContactsOnly,
        recipe.next(4) == 0 ? 500 : 1 + static_cast<int>(recipe.next(4)),
        {},
        std::nullopt};
    // Match keys of some of the handles above.
    if (recipe.next(2) == 0) {
        chosen.knownHandleHints.insert("5550100001");
    }
    if (recipe.next(2) == 0) {
        chosen.knownHandleHints.insert("person@example.invalid");
    }
    switch (recipe.next(4)) {
    case 0: // within the dates the rows have, in nanoseconds and in seconds
        chosen.since = tern::Date(
            std::chrono::seconds(978307200 + 700000000 + static_cast<std::int64_t>(recipe.next())));
        break;
    case 1:
        chosen.since = tern::Date(std::chrono::seconds(1'700'000'000));
        break;
    default:
        break;
    }
    return chosen;
}

// A walk stops at a SQLite error, as a scan does; the collector raises nothing else.
template <typename Read>
std::optional<Batch> attempt(const Read& read) {
    try {
        return read();
    } catch (const tern::SQLiteError&) {
        return std::nullopt;
    } catch (...) {
        std::abort();
    }
}

void checkBatch(const Batch& batch, std::int64_t bound, bool ascending,
                const MessagesCollector::Options& options) {
    require(batch.scanned == static_cast<std::int64_t>(batch.records.size()) +
                                 batch.skippedOutOfScope + batch.skippedNotUserContent);
    require(batch.skippedUndecodable >= 0 && batch.skippedOutOfScope >= 0 &&
            batch.skippedNotUserContent >= 0);
    require(batch.skippedUndecodable <= static_cast<std::int64_t>(batch.records.size()));
    // The limit counts messages: the rows of a message in several conversations stay together.
    std::vector<std::int64_t> messages;
    for (const tern::MessageRecord& record : batch.records) {
        messages.push_back(record.rowID);
    }
    messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
    require(messages.size() <= static_cast<std::size_t>(std::max(options.batchLimit, 1)));
    if (batch.scanned == 0) {
        require(batch.highWatermark == bound && batch.lowWatermark == bound && !batch.hasMore);
    } else if (ascending) {
        require(batch.lowWatermark > bound && batch.highWatermark >= batch.lowWatermark);
    } else {
        require(batch.highWatermark < bound && batch.lowWatermark <= batch.highWatermark);
    }
    std::int64_t undecodable = 0;
    for (std::size_t i = 0; i < batch.records.size(); ++i) {
        const tern::MessageRecord& record = batch.records[i];
        require(record.rowID >= batch.lowWatermark && record.rowID <= batch.highWatermark);
        if (i > 0) {
            const std::int64_t previous = batch.records[i - 1].rowID;
            require(ascending ? record.rowID >= previous : record.rowID <= previous);
        }
        require(!record.isFromMe || !record.senderHandle);
        require(!(record.body && record.bodyUnavailable));
        require(!record.body || !record.body->empty());
        if (options.mode == tern::CollectionMode::metadataOnly) {
            require(!record.body && !record.bodyUnavailable);
        }
        undecodable += record.bodyUnavailable ? 1 : 0;
        require(std::is_sorted(record.participants.begin(), record.participants.end()) ||
                record.participants.size() == 1);
        // What is uploaded: strict UTF-8 throughout, or the encoder throws; and the streaming
        // writer's bytes are the tree's.
        const std::string dumped = record.toJSON().dump();
        std::string written;
        tern::JSONWriter writer(written, tern::JSONWriter::InvalidUTF8::fail);
        record.writeJSON(writer);
        require(written == dumped);
    }
    require(undecodable == batch.skippedUndecodable);
}

using Identity = std::tuple<std::int64_t, std::string, std::optional<std::string>,
                            std::optional<std::string>, bool>;

Identity identity(const tern::MessageRecord& record) {
    return {record.rowID, record.guid, record.chatGUID, record.body, record.bodyUnavailable};
}

// The walks of the scan runner: backwards from the top, and forwards from a watermark of 0, every
// batch from the cursor until one says there is no more. None when a batch failed. Each batch
// must move the cursor, so a walk of n rows takes at most n + 1 batches. What both walks cover is
// the rows above 0 (the top is a bound that never matches itself).
std::optional<std::vector<Identity>> walk(MessagesCollector& collector, bool ascending,
                                          const MessagesCollector::Options& options,
                                          std::int64_t rows) {
    std::vector<Identity> seen;
    std::int64_t cursor = ascending ? 0 : std::numeric_limits<std::int64_t>::max();
    for (std::int64_t batches = 0;; ++batches) {
        require(batches <= rows + 1);
        const std::optional<Batch> batch = attempt([&] {
            return ascending ? collector.collect(cursor, options)
                             : collector.collectBackfill(cursor, options);
        });
        if (!batch) {
            return std::nullopt;
        }
        checkBatch(*batch, cursor, ascending, options);
        for (const tern::MessageRecord& record : batch->records) {
            seen.push_back(identity(record));
        }
        if (!batch->hasMore) {
            break;
        }
        const std::int64_t next = ascending ? batch->highWatermark : batch->lowWatermark;
        require(ascending ? next > cursor : next < cursor);
        cursor = next;
    }
    std::erase_if(seen, [](const Identity& id) { return std::get<0>(id) <= 0; });
    std::sort(seen.begin(), seen.end());
    return seen;
}

std::int64_t messageRows(const tern::SQLiteDatabase& db) {
    std::int64_t rows = 0;
    try {
        db.query("SELECT COUNT(*) FROM message m LEFT JOIN chat_message_join cmj ON "
                 "cmj.message_id = m.ROWID",
                 {}, [&rows](const tern::SQLiteDatabase::Row& row) { rows = row.integer(0); });
    } catch (const tern::SQLiteError&) {
        rows = 1000;
    }
    return rows;
}

// The first batch of each direction read with other choices: the same rows without bodies, and
// no more rows with known contacts only than with all threads.
void compareChoices(MessagesCollector& collector, const MessagesCollector::Options& options) {
    for (const bool ascending : {true, false}) {
        const std::int64_t bound = ascending ? 0 : std::numeric_limits<std::int64_t>::max();
        const auto read = [&](const MessagesCollector::Options& with) {
            return attempt([&] {
                return ascending ? collector.collect(bound, with)
                                 : collector.collectBackfill(bound, with);
            });
        };
        MessagesCollector::Options bodies = options;
        bodies.mode = tern::CollectionMode::withBodies;
        MessagesCollector::Options metadata = options;
        metadata.mode = tern::CollectionMode::metadataOnly;
        const std::optional<Batch> withBodies = read(bodies);
        const std::optional<Batch> withoutBodies = read(metadata);
        if (withBodies && withoutBodies) {
            require(withBodies->scanned == withoutBodies->scanned);
            require(withBodies->records.size() == withoutBodies->records.size());
            require(withBodies->highWatermark == withoutBodies->highWatermark &&
                    withBodies->lowWatermark == withoutBodies->lowWatermark &&
                    withBodies->hasMore == withoutBodies->hasMore);
            for (std::size_t i = 0; i < withBodies->records.size(); ++i) {
                require(withBodies->records[i].rowID == withoutBodies->records[i].rowID);
                require(withBodies->records[i].guid == withoutBodies->records[i].guid);
            }
        }

        MessagesCollector::Options all = options;
        all.scope = tern::ThreadScope::allThreads;
        MessagesCollector::Options known = options;
        known.scope = tern::ThreadScope::knownContactsOnly;
        const std::optional<Batch> allThreads = read(all);
        const std::optional<Batch> knownOnly = read(known);
        if (allThreads && knownOnly) {
            require(allThreads->scanned == knownOnly->scanned);
            require(knownOnly->records.size() <= allThreads->records.size());
            require(allThreads->skippedOutOfScope == 0);
        }
    }
}

// One file per fuzzing process, in memory where there is a tmpfs, removed when the process ends.
const std::string& databasePath() {
    static const std::string path = [] {
        const std::filesystem::path shm("/dev/shm");
        const std::filesystem::path folder =
            std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
        return (folder / ("vuvo-fuzz-chat-" + std::to_string(::getpid()) + ".db")).string();
    }();
    static const bool removedAtExit = std::atexit([] { std::remove(path.c_str()); }) == 0;
    (void)removedAtExit;
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Recipe recipe(data, size);
    const MessagesCollector::Options chosen = options(recipe);
    const std::string& path = databasePath();
    if (!buildDatabase(path, recipe)) {
        return 0;
    }
    std::optional<tern::SQLiteDatabase> db;
    try {
        db.emplace(path);
    } catch (const tern::SQLiteError&) {
        return 0;
    }
    std::optional<MessagesCollector> collector;
    try {
        collector.emplace(*db);
    } catch (const MessagesCollector::CollectorError& error) {
        require(!error.detail().empty());
        return 0;
    } catch (const tern::SQLiteError&) {
        return 0;
    }

    try {
        require(collector->countMessages(tern::Date(std::chrono::seconds(1'700'000'000))) >= 0);
    } catch (const tern::SQLiteError&) {
    }
    const std::int64_t rows = messageRows(*db);
    const auto backwards = walk(*collector, false, chosen, rows);
    const auto forwards = walk(*collector, true, chosen, rows);
    if (backwards && forwards) {
        require(*backwards == *forwards);
    }
    compareChoices(*collector, chosen);
    return 0;
}
