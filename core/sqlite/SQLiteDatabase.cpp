#include "core/sqlite/SQLiteDatabase.h"

#include "core/sqlite/SQLiteError.h"
#include "core/support/UTF8.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <utility>

namespace tern {
namespace {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

bool isUnreservedInURI(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

std::string errorMessage(sqlite3* db) {
    const char* message = sqlite3_errmsg(db);
    return message != nullptr ? std::string(message) : std::string("unknown error");
}

} // namespace

std::string SQLiteDatabase::readOnlyURI(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // An absolute path gets an empty authority ("file:///…"), so a path starting with "//" can
    // never be read as a host name.
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    uri.reserve(uri.size() + path.size() * 3 + 8);
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreservedInURI(c)) {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4U]);
            uri.push_back(hex[c & 0x0FU]);
        }
    }
    uri += "?mode=ro";
    return uri;
}

SQLiteDatabase::SQLiteDatabase(const std::string& readOnlyPath) {
    // A NUL inside the path would end the file name early inside SQLite and open another file.
    if (readOnlyPath.find('\0') != std::string::npos) {
        throw SQLiteError::open(readOnlyPath, "the path contains a NUL character");
    }
    const std::string uri = readOnlyURI(readOnlyPath);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(uri.c_str(), &db, openFlags(), nullptr);
    if (rc == SQLITE_OK && db != nullptr) {
        m_handle = db;
        return;
    }
    std::string message = "unknown error";
    if (db != nullptr) {
        message = errorMessage(db);
        sqlite3_close_v2(db);
    }
    throw SQLiteError::open(readOnlyPath, std::move(message));
}

int SQLiteDatabase::openFlags() noexcept {
    return SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

SQLiteDatabase::~SQLiteDatabase() {
    if (m_handle != nullptr) {
        sqlite3_close_v2(m_handle);
    }
}

SQLiteDatabase::SQLiteDatabase(SQLiteDatabase&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)) {}

SQLiteDatabase& SQLiteDatabase::operator=(SQLiteDatabase&& other) noexcept {
    if (this != &other) {
        if (m_handle != nullptr) {
            sqlite3_close_v2(m_handle);
        }
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

void SQLiteDatabase::query(std::string_view sql, std::initializer_list<Binding> bindings,
                           const RowCallback& onRow) const {
    query(sql, std::span<const Binding>(bindings.begin(), bindings.size()), onRow);
}

void SQLiteDatabase::query(std::string_view sql, std::span<const Binding> bindings,
                           const RowCallback& onRow) const {
    sqlite3_stmt* raw = nullptr;
    const std::string text(sql);
    const int prepared = sqlite3_prepare_v2(m_handle, text.c_str(), -1, &raw, nullptr);
    Statement stmt(raw);
    if (prepared != SQLITE_OK || stmt == nullptr) {
        std::string message = errorMessage(m_handle);
        throw SQLiteError::prepare(text, std::move(message));
    }

    int position = 1;
    for (const Binding& binding : bindings) {
        // Bind results are not checked: the only failures are a position out of range or an
        // out-of-memory, and both surface again from sqlite3_step.
        if (const auto* value = std::get_if<std::string>(&binding)) {
            sqlite3_bind_text(stmt.get(), position, value->c_str(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_int64(stmt.get(), position, std::get<std::int64_t>(binding));
        }
        ++position;
    }

    const Row row(stmt.get());
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        onRow(row);
    }
    if (rc != SQLITE_DONE) {
        throw SQLiteError::step(errorMessage(m_handle));
    }
}

bool SQLiteDatabase::tableExists(const std::string& name) const {
    bool found = false;
    query("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ? LIMIT 1",
          {Binding{name}}, [&found](const Row&) { found = true; });
    return found;
}

bool SQLiteDatabase::columnExists(const std::string& column, const std::string& table) const {
    // The table name is bound, never spliced into the statement, so no name can change the SQL.
    bool found = false;
    query("SELECT name FROM pragma_table_info(?)", {Binding{table}},
          [&found, &column](const Row& row) {
              if (!row.isNull(0) && row.string(0) == column) {
                  found = true;
              }
          });
    return found;
}

std::int64_t SQLiteDatabase::Row::integer(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

std::optional<std::string> SQLiteDatabase::Row::string(int column) const {
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    if (text == nullptr) {
        return std::nullopt;
    }
    const auto* chars = reinterpret_cast<const char*>(text);
    return UTF8::repaired(std::string_view(chars, std::strlen(chars)));
}

std::optional<std::string_view> SQLiteDatabase::Row::text(int column, std::string& repaired) const {
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    if (text == nullptr) {
        return std::nullopt;
    }
    // The length SQLite knows, cut at the first NUL as string() cuts it; memchr finds it faster
    // than strlen can, since the end is known.
    const auto* chars = reinterpret_cast<const char*>(text);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column));
    const void* nul = std::memchr(chars, 0, size);
    const std::string_view bytes(
        chars,
        nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : size);
    if (UTF8::isValid(bytes)) {
        return bytes;
    }
    repaired = UTF8::repaired(bytes);
    return std::string_view(repaired);
}

std::optional<Bytes> SQLiteDatabase::Row::blob(int column) const {
    const ByteView view = blobView(column);
    if (view.empty()) {
        return std::nullopt;
    }
    return Bytes(view.begin(), view.end());
}

ByteView SQLiteDatabase::Row::blobView(int column) const {
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    if (data == nullptr || size < 1) {
        return {};
    }
    return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

bool SQLiteDatabase::Row::isNull(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

} // namespace tern
