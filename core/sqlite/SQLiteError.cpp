#include "core/sqlite/SQLiteError.h"

#include <utility>

namespace tern {

SQLiteError::SQLiteError(Kind kind, std::string description, std::string path, std::string sql,
                         std::string message)
    : Error(std::move(description))
    , m_kind(kind)
    , m_path(std::move(path))
    , m_sql(std::move(sql))
    , m_message(std::move(message)) {}

SQLiteError SQLiteError::open(std::string path, std::string message) {
    std::string description = "sqlite open failed (" + path + "): " + message;
    return {Kind::open, std::move(description), std::move(path), {}, std::move(message)};
}

SQLiteError SQLiteError::prepare(std::string sql, std::string message) {
    // The statement follows an em dash so a failing query can be read straight from the log.
    std::string description = "sqlite prepare failed: " + message + " \u2014 " + sql;
    return {Kind::prepare, std::move(description), {}, std::move(sql), std::move(message)};
}

SQLiteError SQLiteError::step(std::string message) {
    std::string description = "sqlite step failed: " + message;
    return {Kind::step, std::move(description), {}, {}, std::move(message)};
}

} // namespace tern
