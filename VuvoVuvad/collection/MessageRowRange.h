#pragma once

#include <cstdint>
#include <optional>

namespace tern {
class SQLiteDatabase;
}

// The lowest and highest row id of the `message` table of a Messages database: what the history
// walk has to cover, read from the private copy when a scan opens it.
namespace vuvo::MessageRowRange {

struct Range {
    std::int64_t lowest = 0;
    std::int64_t highest = 0;
    bool operator==(const Range&) const = default;
};

// None for an empty table. Two lookups at the ends of the row-id tree: SQLite answers a lone
// MIN(ROWID) or MAX(ROWID) without reading the rows, but not both in one statement. Throws
// tern::SQLiteError.
std::optional<Range> read(const tern::SQLiteDatabase& database);

} // namespace vuvo::MessageRowRange
