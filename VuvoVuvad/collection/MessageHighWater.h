#pragma once

#include <cstdint>

namespace tern {
class SQLiteDatabase;
}

// How far a Messages database's row ids have ever reached. A stored watermark above it means the
// database was replaced (restored from a backup, migrated, downloaded again) and its row ids
// started over, so the cursors no longer describe this database.
namespace vuvo::MessageHighWater {

// The larger of the `message` entry of sqlite_sequence, when there is one, and the largest
// `message` row id (0 for an empty table). The real table is AUTOINCREMENT, so deleting the newest
// messages does not lower the sequence entry; without it only the row ids themselves can tell.
// Throws tern::SQLiteError.
std::int64_t read(const tern::SQLiteDatabase& database);

} // namespace vuvo::MessageHighWater
