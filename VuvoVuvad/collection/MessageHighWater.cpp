#include "VuvoVuvad/collection/MessageHighWater.h"

#include "core/sqlite/SQLiteDatabase.h"

#include <algorithm>

namespace vuvo::MessageHighWater {

std::int64_t read(const tern::SQLiteDatabase& database) {
    using Row = tern::SQLiteDatabase::Row;
    std::int64_t highest = 0;
    // sqlite_sequence exists once any AUTOINCREMENT table has been created; it has a row for a
    // table only after that table's first insert.
    if (database.tableExists("sqlite_sequence")) {
        database.query("SELECT seq FROM sqlite_sequence WHERE name = 'message'", {},
                       [&highest](const Row& row) { highest = std::max(highest, row.integer(0)); });
    }
    database.query("SELECT MAX(ROWID) FROM message", {},
                   [&highest](const Row& row) { highest = std::max(highest, row.integer(0)); });
    return highest;
}

} // namespace vuvo::MessageHighWater
