#pragma once

#include "core/support/Error.h"

#include <string>

namespace tern {

// A failure of the SQLite layer. The description is what the scan's error line and the log show.
class SQLiteError : public Error {
public:
    enum class Kind { open, prepare, step };

    // "sqlite open failed (<path>): <message>"; path is the caller's path, not the URI.
    static SQLiteError open(std::string path, std::string message);
    // "sqlite prepare failed: <message> — <sql>"
    static SQLiteError prepare(std::string sql, std::string message);
    // "sqlite step failed: <message>"
    static SQLiteError step(std::string message);

    Kind kind() const noexcept { return m_kind; }
    const std::string& path() const noexcept { return m_path; }
    const std::string& sql() const noexcept { return m_sql; }
    const std::string& message() const noexcept { return m_message; }

private:
    SQLiteError(Kind kind, std::string description, std::string path, std::string sql,
                std::string message);

    Kind m_kind;
    std::string m_path;
    std::string m_sql;
    std::string m_message;
};

} // namespace tern
