#include "VuvoVuvad/collection/MessageRowRange.h"

#include "core/sqlite/SQLiteDatabase.h"

namespace vuvo::MessageRowRange {

namespace {

std::optional<std::int64_t> single(const tern::SQLiteDatabase& database, const char* statement) {
    std::optional<std::int64_t> value;
    database.query(statement, {}, [&value](const tern::SQLiteDatabase::Row& row) {
        if (!row.isNull(0)) {
            value = row.integer(0);
        }
    });
    return value;
}

} // namespace

std::optional<Range> read(const tern::SQLiteDatabase& database) {
    const std::optional<std::int64_t> lowest = single(database, "SELECT MIN(ROWID) FROM message");
    const std::optional<std::int64_t> highest = single(database, "SELECT MAX(ROWID) FROM message");
    if (!lowest || !highest) {
        return std::nullopt;
    }
    return Range{*lowest, *highest};
}

} // namespace vuvo::MessageRowRange
