#pragma once

#include "core/support/Bytes.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace tern {

// A read-only connection to one SQLite file (in practice the private copy of the Messages
// database). Statements are prepared per call and finalized before the call returns.
class SQLiteDatabase {
public:
    // One statement parameter: text (bound as a transient copy) or a 64-bit integer.
    using Binding = std::variant<std::string, std::int64_t>;

    // The statement positioned on the current row; valid only inside the row callback.
    class Row {
    public:
        explicit Row(sqlite3_stmt* stmt) noexcept
            : m_stmt(stmt) {}

        // sqlite3_column_int64; NULL reads as 0.
        std::int64_t integer(int column) const;
        // Absent for NULL; otherwise the bytes up to the first NUL as UTF-8, invalid sequences
        // replaced by U+FFFD.
        std::optional<std::string> string(int column) const;
        // The same text without a copy: a view of SQLite's own bytes, valid until the next step,
        // when they are valid UTF-8; otherwise the repaired text, kept in `repaired` (and valid
        // while that string is left alone).
        std::optional<std::string_view> text(int column, std::string& repaired) const;
        // Absent for NULL and for an empty blob; otherwise a copy of the bytes.
        std::optional<Bytes> blob(int column) const;
        // The column's bytes without a copy, empty for NULL; valid until the next step.
        ByteView blobView(int column) const;
        bool isNull(int column) const;

    private:
        sqlite3_stmt* m_stmt;
    };

    using RowCallback = std::function<void(const Row&)>;

    // Opens the file read-only through a "file:" URI in which the path is percent-encoded, so a
    // path holding '?', '#' or '%' opens that very file and cannot add URI parameters.
    explicit SQLiteDatabase(const std::string& readOnlyPath);
    ~SQLiteDatabase();

    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;
    SQLiteDatabase(SQLiteDatabase&& other) noexcept;
    SQLiteDatabase& operator=(SQLiteDatabase&& other) noexcept;

    // Prepares, binds the parameters to positions 1, 2, … and hands every row to the callback.
    // Throws SQLiteError (prepare, step) or whatever the callback threw.
    void query(std::string_view sql, std::span<const Binding> bindings,
               const RowCallback& onRow) const;
    void query(std::string_view sql, std::initializer_list<Binding> bindings,
               const RowCallback& onRow) const;

    // A table or view of this name exists (an index does not count).
    bool tableExists(const std::string& name) const;
    // The table has a column of exactly this name; false for a table that does not exist.
    bool columnExists(const std::string& column, const std::string& table) const;

    // The "file:" URI the initialiser opens for a path.
    static std::string readOnlyURI(std::string_view path);

    // The flags of sqlite3_open_v2 the initialiser opens with: read-only, the path as a URI, and
    // no connection mutex (a connection is used by one thread at a time, never by two at once;
    // the mutex cost a tenth of every step).
    static int openFlags() noexcept;

private:
    sqlite3* m_handle = nullptr;
};

} // namespace tern
