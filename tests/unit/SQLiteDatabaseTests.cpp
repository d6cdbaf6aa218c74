#include "core/sqlite/SQLiteDatabase.h"
#include "core/sqlite/SQLiteError.h"
#include "tests/support/MessagesDatabaseBuilder.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

namespace tern {
namespace {

using testing::TemporaryDirectory;

// Writes a database with a table `t` holding one row of every kind of value, plus a view and an
// index for the schema probes.
void writeSampleDatabase(const std::filesystem::path& path) {
    testing::MessagesDatabaseBuilder builder(path, {.messageTable = false,
                                                    .handleTable = false,
                                                    .chatTable = false,
                                                    .chatHandleJoin = false,
                                                    .chatMessageJoin = false});
    builder.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT, b BLOB, "
                    "\"Mixed Case\" TEXT)");
    builder.execute("INSERT INTO t (id, n, s, b) VALUES (1, 42, 'caf\xC3\xA9', x'00FF10')");
    builder.execute("INSERT INTO t (id, n, s, b) VALUES (2, NULL, NULL, x'')");
    builder.execute("INSERT INTO t (id, n, s, b) VALUES (3, -9007199254740993, "
                    "CAST(x'41FF42' AS TEXT), NULL)");
    builder.execute("INSERT INTO t (id, n, s, b) VALUES (4, 0, CAST(x'410042' AS TEXT), NULL)");
    builder.execute("CREATE VIEW v AS SELECT id FROM t");
    builder.execute("CREATE INDEX idx ON t (n)");
}

class SQLiteDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { writeSampleDatabase(m_path); }

    TemporaryDirectory m_dir;
    std::filesystem::path m_path = m_dir / "sample.db";
};

TEST_F(SQLiteDatabaseTest, RowAccessorsReadEveryKindOfColumn) {
    const SQLiteDatabase db(m_path.string());
    struct Seen {
        std::int64_t n;
        std::optional<std::string> s;
        std::optional<Bytes> b;
        bool nNull;
        bool sNull;
        bool bNull;
    };
    std::vector<Seen> rows;
    db.query("SELECT n, s, b FROM t ORDER BY id", {}, [&rows](const SQLiteDatabase::Row& row) {
        rows.push_back({row.integer(0), row.string(1), row.blob(2), row.isNull(0), row.isNull(1),
                        row.isNull(2)});
    });
    ASSERT_EQ(rows.size(), 4U);

    EXPECT_EQ(rows[0].n, 42);
    EXPECT_EQ(rows[0].s, "caf\xC3\xA9");
    EXPECT_EQ(rows[0].b, (Bytes{0x00, 0xFF, 0x10}));

    // NULL integer reads as 0, NULL text as absent, an empty blob as absent (not as empty).
    EXPECT_EQ(rows[1].n, 0);
    EXPECT_TRUE(rows[1].nNull);
    EXPECT_EQ(rows[1].s, std::nullopt);
    EXPECT_TRUE(rows[1].sNull);
    EXPECT_EQ(rows[1].b, std::nullopt);
    EXPECT_FALSE(rows[1].bNull);

    // Full 64-bit range; invalid UTF-8 is repaired with U+FFFD; text stops at the first NUL.
    EXPECT_EQ(rows[2].n, -9007199254740993);
    EXPECT_EQ(rows[2].s, "A\xEF\xBF\xBD"
                         "B");
    EXPECT_TRUE(rows[2].bNull);
    EXPECT_EQ(rows[3].s, "A");
}

TEST_F(SQLiteDatabaseTest, BindingsGoToPositionsInOrder) {
    const SQLiteDatabase db(m_path.string());
    std::vector<std::int64_t> ids;
    db.query("SELECT id FROM t WHERE id > ? OR s = ? ORDER BY id",
             {SQLiteDatabase::Binding{std::int64_t{3}},
              SQLiteDatabase::Binding{std::string("caf\xC3\xA9")}},
             [&ids](const SQLiteDatabase::Row& row) { ids.push_back(row.integer(0)); });
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 4}));
}

TEST_F(SQLiteDatabaseTest, SchemaProbes) {
    const SQLiteDatabase db(m_path.string());
    EXPECT_TRUE(db.tableExists("t"));
    EXPECT_TRUE(db.tableExists("v")) << "a view counts as a table";
    EXPECT_FALSE(db.tableExists("idx")) << "an index does not";
    EXPECT_FALSE(db.tableExists("missing"));

    EXPECT_TRUE(db.columnExists("n", "t"));
    EXPECT_TRUE(db.columnExists("Mixed Case", "t"));
    EXPECT_FALSE(db.columnExists("N", "t")) << "column names compare case-sensitively";
    EXPECT_FALSE(db.columnExists("n", "missing")) << "an absent table is no error";
    EXPECT_TRUE(db.columnExists("id", "v"));
}

TEST_F(SQLiteDatabaseTest, TableNameCannotChangeTheProbeStatement) {
    const SQLiteDatabase db(m_path.string());
    // Spliced into "PRAGMA table_info(...)" this would read another table's columns.
    EXPECT_FALSE(db.columnExists("n", "missing) UNION SELECT * FROM pragma_table_info('t'"));
    EXPECT_FALSE(db.columnExists("n", "t; DROP TABLE t"));
    EXPECT_FALSE(db.tableExists("t' OR '1'='1"));
}

TEST_F(SQLiteDatabaseTest, PrepareErrorCarriesMessageAndStatement) {
    const SQLiteDatabase db(m_path.string());
    const std::string sql = "SELECT nope FROM t";
    try {
        db.query(sql, {}, [](const SQLiteDatabase::Row&) {});
        FAIL() << "expected a prepare error";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.kind(), SQLiteError::Kind::prepare);
        EXPECT_EQ(error.sql(), sql);
        EXPECT_EQ(error.description(),
                  "sqlite prepare failed: no such column: nope \u2014 SELECT nope FROM t");
    }
}

TEST_F(SQLiteDatabaseTest, CallbackErrorEndsTheQueryUnchanged) {
    const SQLiteDatabase db(m_path.string());
    int calls = 0;
    EXPECT_THROW(db.query("SELECT id FROM t", {},
                          [&calls](const SQLiteDatabase::Row&) {
                              ++calls;
                              throw std::logic_error("stop");
                          }),
                 std::logic_error);
    EXPECT_EQ(calls, 1);
    // The statement was finalized: the connection is still fully usable.
    EXPECT_TRUE(db.tableExists("t"));
}

TEST_F(SQLiteDatabaseTest, ConnectionIsReadOnly) {
    const SQLiteDatabase db(m_path.string());
    try {
        db.query("INSERT INTO t (id) VALUES (10)", {}, [](const SQLiteDatabase::Row&) {});
        FAIL() << "a write went through";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.kind(), SQLiteError::Kind::step);
        EXPECT_EQ(error.description(), "sqlite step failed: attempt to write a readonly database");
    }
}

TEST_F(SQLiteDatabaseTest, StepErrorOnCorruptDatabase) {
    // Damage the table's pages but keep the header and the schema page readable.
    {
        testing::MessagesDatabaseBuilder builder(m_dir / "big.db", {.messageTable = false,
                                                                    .handleTable = false,
                                                                    .chatTable = false,
                                                                    .chatHandleJoin = false,
                                                                    .chatMessageJoin = false});
        builder.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, s TEXT)");
        builder.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                        "2000) INSERT INTO big SELECT x, printf('%0500d', x) FROM c");
    }
    std::fstream file(m_dir / "big.db", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096 * 3);
    const std::string garbage(4096 * 20, '\x5A');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    file.close();

    const SQLiteDatabase db((m_dir / "big.db").string());
    try {
        db.query("SELECT s FROM big", {}, [](const SQLiteDatabase::Row&) {});
        FAIL() << "corruption went unnoticed";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.kind(), SQLiteError::Kind::step);
        EXPECT_TRUE(error.description().starts_with("sqlite step failed: ")) << error.description();
    }
}

struct OpenFailureCase {
    const char* name;
    std::function<std::filesystem::path(const TemporaryDirectory&)> make;
};

void PrintTo(const OpenFailureCase& testCase, std::ostream* out) { *out << testCase.name; }

class SQLiteOpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(SQLiteOpenFailureTest, FailsWithOpenErrorNamingThePath) {
    TemporaryDirectory dir;
    const std::filesystem::path path = GetParam().make(dir);
    try {
        const SQLiteDatabase db(path.string());
        // Some damage is only noticed when the first page is read.
        db.tableExists("message");
        FAIL() << "opened " << GetParam().name;
    } catch (const SQLiteError& error) {
        EXPECT_TRUE(
            error.description().starts_with("sqlite open failed (" + path.string() + "): ") ||
            error.kind() != SQLiteError::Kind::open)
            << error.description();
        if (error.kind() == SQLiteError::Kind::open) {
            EXPECT_EQ(error.path(), path.string());
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
}

INSTANTIATE_TEST_SUITE_P(BadFiles, SQLiteOpenFailureTest,
                         ::testing::Values(OpenFailureCase{"missing",
                                                           [](const TemporaryDirectory& dir) {
                                                               return dir / "missing.db";
                                                           }},
                                           OpenFailureCase{"not a database",
                                                           [](const TemporaryDirectory& dir) {
                                                               std::ofstream(dir / "text.db")
                                                                   << std::string(8192, 'x');
                                                               return dir / "text.db";
                                                           }},
                                           OpenFailureCase{"truncated header",
                                                           [](const TemporaryDirectory& dir) {
                                                               std::ofstream(dir / "short.db")
                                                                   << "SQLite format 3";
                                                               return dir / "short.db";
                                                           }},
                                           OpenFailureCase{"directory",
                                                           [](const TemporaryDirectory& dir) {
                                                               std::filesystem::create_directory(
                                                                   dir / "folder.db");
                                                               return dir / "folder.db";
                                                           }}),
                         [](const ::testing::TestParamInfo<OpenFailureCase>& testCase) {
                             std::string name = testCase.param.name;
                             for (char& c : name) {
                                 if (c == ' ') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST(SQLiteOpen, MissingFileIsNotCreated) {
    TemporaryDirectory dir;
    const auto path = dir / "absent.db";
    try {
        const SQLiteDatabase db(path.string());
        FAIL();
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.kind(), SQLiteError::Kind::open);
        EXPECT_EQ(error.description(),
                  "sqlite open failed (" + path.string() + "): unable to open database file");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A path with URI punctuation opens exactly that file: '?' and '#' must not end the file name,
// '%' must not be decoded, and nothing in the path can add URI parameters such as mode=rwc.
TEST(SQLiteOpen, PathWithURIPunctuationOpensThatFileReadOnly) {
    TemporaryDirectory dir;
    for (const std::string name : {"a?mode=rwc", "b#frag.db", "c%20d.db", "e&mode=rw.db",
                                   "sp ace.db", "\xC3\xA9t\xC3\xA9.db"}) {
        const auto path = dir / name;
        writeSampleDatabase(path);
        const SQLiteDatabase db(path.string());
        EXPECT_TRUE(db.tableExists("t")) << name;
        EXPECT_THROW(db.query("CREATE TABLE x (y)", {}, [](const SQLiteDatabase::Row&) {}),
                     SQLiteError)
            << name << " was opened writable";
    }
    // The decoy files a naive URI would have opened or created do not exist.
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "b"));
    EXPECT_FALSE(std::filesystem::exists(dir / "c d.db"));
}

TEST(SQLiteOpen, URIEncodesEverythingButUnreservedCharacters) {
    EXPECT_EQ(SQLiteDatabase::readOnlyURI("/tmp/x/chat.db"), "file:///tmp/x/chat.db?mode=ro");
    EXPECT_EQ(SQLiteDatabase::readOnlyURI("//host/share.db"), "file:////host/share.db?mode=ro");
    EXPECT_EQ(SQLiteDatabase::readOnlyURI("rel?a#b%c"), "file:rel%3Fa%23b%25c?mode=ro");
    EXPECT_EQ(SQLiteDatabase::readOnlyURI("/\xC3\xA9"), "file:///%C3%A9?mode=ro");
}

TEST(SQLiteOpen, PathWithNulIsRefused) {
    using namespace std::string_literals;
    EXPECT_THROW(SQLiteDatabase("/tmp/a\0b"s), SQLiteError);
}

TEST(SQLiteOpen, MovedConnectionClosesOnce) {
    TemporaryDirectory dir;
    writeSampleDatabase(dir / "m.db");
    SQLiteDatabase first((dir / "m.db").string());
    SQLiteDatabase second = std::move(first);
    EXPECT_TRUE(second.tableExists("t"));
    SQLiteDatabase third((dir / "m.db").string());
    third = std::move(second);
    EXPECT_TRUE(third.tableExists("t"));
}

} // namespace
} // namespace tern
