#include "tests/support/MessagesDatabaseBuilder.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace tern::testing {
namespace {

// The message columns a real database has that the collector reads, in table order, with the
// type each is declared with. The rest of the real table is irrelevant to these tests.
struct ColumnDefinition {
    const char* name;
    const char* declaration;
};

constexpr ColumnDefinition messageColumns[] = {
    {"guid", "TEXT UNIQUE"},
    {"text", "TEXT"},
    {"handle_id", "INTEGER DEFAULT 0"},
    {"service", "TEXT"},
    {"attributedBody", "BLOB"},
    {"date", "INTEGER"},
    {"is_from_me", "INTEGER DEFAULT 0"},
    {"cache_has_attachments", "INTEGER DEFAULT 0"},
    {"item_type", "INTEGER DEFAULT 0"},
    {"associated_message_type", "INTEGER DEFAULT 0"},
};

void check(sqlite3* db, int rc, const std::string& what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
    }
}

class Insert {
public:
    Insert(sqlite3* db, const std::string& sql)
        : m_db(db) {
        check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr), sql);
    }
    ~Insert() { sqlite3_finalize(m_stmt); }
    Insert(const Insert&) = delete;
    Insert& operator=(const Insert&) = delete;

    Insert& text(int index, const std::optional<std::string>& value) {
        if (value) {
            sqlite3_bind_text(m_stmt, index, value->data(), static_cast<int>(value->size()),
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(m_stmt, index);
        }
        return *this;
    }
    Insert& integer(int index, std::int64_t value) {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    Insert& blob(int index, const std::optional<Bytes>& value) {
        if (value) {
            sqlite3_bind_blob(m_stmt, index, value->data(), static_cast<int>(value->size()),
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(m_stmt, index);
        }
        return *this;
    }
    std::int64_t run() {
        check(m_db, sqlite3_step(m_stmt), "insert");
        return sqlite3_last_insert_rowid(m_db);
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

} // namespace

MessagesDatabaseBuilder::MessagesDatabaseBuilder(const std::filesystem::path& path)
    : MessagesDatabaseBuilder(path, Schema{}) {}

MessagesDatabaseBuilder::MessagesDatabaseBuilder(const std::filesystem::path& path,
                                                 const Schema& schema)
    : m_path(path) {
    check(nullptr,
          sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
          "open " + path.string());
    createSchema(schema);
}

MessagesDatabaseBuilder::~MessagesDatabaseBuilder() {
    close();
}

void MessagesDatabaseBuilder::close() {
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

void MessagesDatabaseBuilder::execute(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("sql failed: " + message + " in: " + sql);
    }
}

void MessagesDatabaseBuilder::createSchema(const Schema& schema) {
    if (schema.handleTable) {
        execute("CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT, "
                "country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, "
                "person_centric_id TEXT, UNIQUE (id, service))");
    }
    if (schema.messageTable) {
        std::string sql = "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT";
        for (const ColumnDefinition& column : messageColumns) {
            const auto& omitted = schema.omittedMessageColumns;
            if (std::find(omitted.begin(), omitted.end(), column.name) != omitted.end()) {
                continue;
            }
            sql += std::string(", ") + column.name + " " + column.declaration;
        }
        sql += ")";
        execute(sql);
    }
    if (schema.chatTable) {
        execute(std::string("CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "guid TEXT UNIQUE") +
                (schema.chatStyleColumn ? ", style INTEGER" : "") +
                ", chat_identifier TEXT, service_name TEXT, display_name TEXT)");
    }
    if (schema.chatHandleJoin) {
        execute("CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE "
                "CASCADE, handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, "
                "UNIQUE(chat_id, handle_id))");
    }
    if (schema.chatMessageJoin) {
        execute("CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE "
                "CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, "
                "message_date INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id))");
        execute("CREATE INDEX chat_message_join_idx_message_id_only ON "
                "chat_message_join(message_id)");
    }
}

std::int64_t MessagesDatabaseBuilder::addHandle(const std::string& id, const std::string& service) {
    return Insert(m_db, "INSERT INTO handle (id, service) VALUES (?, ?)")
        .text(1, id)
        .text(2, service)
        .run();
}

std::int64_t MessagesDatabaseBuilder::addNullHandle() {
    return Insert(m_db, "INSERT INTO handle (id, service) VALUES (NULL, 'iMessage')").run();
}

std::int64_t MessagesDatabaseBuilder::addChat(const std::optional<std::string>& guid,
                                              std::int64_t style,
                                              const std::vector<std::int64_t>& handleIDs) {
    const bool hasStyle = [this] {
        bool found = false;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(m_db, "SELECT 1 FROM pragma_table_info('chat') WHERE name = 'style'", -1,
                           &stmt, nullptr);
        found = sqlite3_step(stmt) == SQLITE_ROW;
        sqlite3_finalize(stmt);
        return found;
    }();
    const std::int64_t chatID =
        hasStyle ? Insert(m_db, "INSERT INTO chat (guid, style) VALUES (?, ?)")
                       .text(1, guid)
                       .integer(2, style)
                       .run()
                 : Insert(m_db, "INSERT INTO chat (guid) VALUES (?)").text(1, guid).run();
    for (const std::int64_t handleID : handleIDs) {
        Insert(m_db, "INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)")
            .integer(1, chatID)
            .integer(2, handleID)
            .run();
    }
    return chatID;
}

std::int64_t MessagesDatabaseBuilder::addMessage(const Message& message) {
    std::optional<std::string> guid = message.guid;
    if (guid == "auto") {
        guid = "00000000-0000-4000-8000-" + std::to_string(1000000000000 + m_nextGuid++);
    }
    // Only the columns this database has are written; the rest of the row keeps its defaults.
    std::vector<std::string> names;
    sqlite3_stmt* probe = nullptr;
    sqlite3_prepare_v2(m_db, "SELECT name FROM pragma_table_info('message')", -1, &probe, nullptr);
    while (sqlite3_step(probe) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(probe, 0)));
    }
    sqlite3_finalize(probe);
    const auto has = [&names](const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };

    std::string columns = "ROWID";
    std::string values = "?";
    const auto add = [&](const char* name) {
        if (has(name)) {
            columns += std::string(", ") + name;
            values += ", ?";
            return true;
        }
        return false;
    };
    std::vector<std::function<void(Insert&, int)>> binders;
    binders.emplace_back([&](Insert& insert, int index) {
        if (message.rowID) {
            insert.integer(index, *message.rowID);
        } else {
            insert.text(index, std::nullopt);
        }
    });
    if (add("guid")) {
        binders.emplace_back([&](Insert& insert, int index) { insert.text(index, guid); });
    }
    if (add("text")) {
        binders.emplace_back([&](Insert& insert, int index) { insert.text(index, message.text); });
    }
    if (add("handle_id")) {
        binders.emplace_back(
            [&](Insert& insert, int index) { insert.integer(index, message.handleID); });
    }
    if (add("service")) {
        binders.emplace_back(
            [&](Insert& insert, int index) { insert.text(index, message.service); });
    }
    if (add("attributedBody")) {
        binders.emplace_back(
            [&](Insert& insert, int index) { insert.blob(index, message.attributedBody); });
    }
    if (add("date")) {
        binders.emplace_back(
            [&](Insert& insert, int index) { insert.integer(index, message.date); });
    }
    if (add("is_from_me")) {
        binders.emplace_back(
            [&](Insert& insert, int index) { insert.integer(index, message.isFromMe ? 1 : 0); });
    }
    if (add("cache_has_attachments")) {
        binders.emplace_back([&](Insert& insert, int index) {
            insert.integer(index, message.hasAttachments ? 1 : 0);
        });
    }
    if (add("item_type")) {
        binders.emplace_back(
            [&](Insert& insert, int index) { insert.integer(index, message.itemType); });
    }
    if (add("associated_message_type")) {
        binders.emplace_back([&](Insert& insert, int index) {
            insert.integer(index, message.associatedMessageType);
        });
    }

    Insert insert(m_db, "INSERT INTO message (" + columns + ") VALUES (" + values + ")");
    int index = 1;
    for (const auto& bind : binders) {
        bind(insert, index++);
    }
    const std::int64_t rowID = insert.run();
    for (const std::int64_t chatID : message.chatIDs) {
        joinChatMessage(chatID, rowID);
    }
    return rowID;
}

void MessagesDatabaseBuilder::joinChatMessage(std::int64_t chatID, std::int64_t messageID) {
    Insert(m_db, "INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)")
        .integer(1, chatID)
        .integer(2, messageID)
        .run();
}

} // namespace tern::testing
