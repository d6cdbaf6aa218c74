#include "devserver/RecordStore.h"

#include "core/support/Error.h"

#include <sqlite3.h>

#include <memory>

namespace vuvo::devserver {
namespace {

struct StatementFree {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* statement, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    return text != nullptr ? std::string(text, std::size_t(sqlite3_column_bytes(statement, index)))
                           : std::string();
}

} // namespace

RecordStore::RecordStore(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &m_database,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string reason =
            m_database != nullptr ? sqlite3_errmsg(m_database) : "out of memory";
        sqlite3_close(m_database);
        m_database = nullptr;
        throw tern::Error("Could not open the record store " + file.string() + ": " + reason + ".");
    }
    sqlite3_busy_timeout(m_database, 2000);
    execute("PRAGMA journal_mode = WAL");
    execute("CREATE TABLE IF NOT EXISTS record ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " account TEXT NOT NULL,"
            " guid TEXT NOT NULL,"
            " chat_guid TEXT NOT NULL," // empty when the message has no conversation
            " json TEXT NOT NULL,"
            " UNIQUE (account, guid, chat_guid))");
    execute("CREATE TABLE IF NOT EXISTS diagnostic_line ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " account TEXT NOT NULL,"
            " client TEXT NOT NULL,"
            " line TEXT NOT NULL)");
}

RecordStore::~RecordStore() {
    sqlite3_close(m_database);
}

void RecordStore::execute(const char* sql) const {
    if (sqlite3_exec(m_database, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("Could not update the record store");
    }
}

void RecordStore::fail(const std::string& what) const {
    throw tern::Error(what + ": " + sqlite3_errmsg(m_database) + ".");
}

std::vector<bool> RecordStore::add(const std::string& account, const std::vector<Record>& records) {
    std::lock_guard lock(m_mutex);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_database,
                           "INSERT OR IGNORE INTO record (account, guid, chat_guid, json)"
                           " VALUES (?1, ?2, ?3, ?4)",
                           -1, &raw, nullptr) != SQLITE_OK) {
        fail("Could not prepare to store records");
    }
    Statement insert(raw);

    execute("BEGIN IMMEDIATE");
    std::vector<bool> stored;
    stored.reserve(records.size());
    try {
        for (const Record& record : records) {
            sqlite3_reset(insert.get());
            bindText(insert.get(), 1, account);
            bindText(insert.get(), 2, record.guid);
            bindText(insert.get(), 3, record.chatGUID.value_or(std::string()));
            bindText(insert.get(), 4, record.json.dump());
            if (sqlite3_step(insert.get()) != SQLITE_DONE) {
                fail("Could not store a record");
            }
            stored.push_back(sqlite3_changes(m_database) > 0);
        }
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(m_database, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return stored;
}

std::vector<nlohmann::json> RecordStore::records(const std::string& account) const {
    std::lock_guard lock(m_mutex);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_database, "SELECT json FROM record WHERE account = ?1 ORDER BY id", -1,
                           &raw, nullptr) != SQLITE_OK) {
        fail("Could not read the stored records");
    }
    Statement select(raw);
    bindText(select.get(), 1, account);
    std::vector<nlohmann::json> result;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        result.push_back(nlohmann::json::parse(columnText(select.get(), 0)));
    }
    if (step != SQLITE_DONE) {
        fail("Could not read the stored records");
    }
    return result;
}

void RecordStore::addDiagnostics(const std::string& account, const std::string& client,
                                 const std::vector<std::string>& lines) {
    std::lock_guard lock(m_mutex);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_database,
                           "INSERT INTO diagnostic_line (account, client, line)"
                           " VALUES (?1, ?2, ?3)",
                           -1, &raw, nullptr) != SQLITE_OK) {
        fail("Could not prepare to store diagnostic lines");
    }
    Statement insert(raw);
    execute("BEGIN IMMEDIATE");
    try {
        for (const std::string& line : lines) {
            sqlite3_reset(insert.get());
            bindText(insert.get(), 1, account);
            bindText(insert.get(), 2, client);
            bindText(insert.get(), 3, line);
            if (sqlite3_step(insert.get()) != SQLITE_DONE) {
                fail("Could not store a diagnostic line");
            }
        }
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(m_database, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<std::string> RecordStore::diagnosticLines(const std::string& account) const {
    std::lock_guard lock(m_mutex);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_database,
                           "SELECT line FROM diagnostic_line WHERE account = ?1 ORDER BY id", -1,
                           &raw, nullptr) != SQLITE_OK) {
        fail("Could not read the diagnostic lines");
    }
    Statement select(raw);
    bindText(select.get(), 1, account);
    std::vector<std::string> result;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        result.push_back(columnText(select.get(), 0));
    }
    if (step != SQLITE_DONE) {
        fail("Could not read the diagnostic lines");
    }
    return result;
}

} // namespace vuvo::devserver
