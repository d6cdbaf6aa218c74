// The pieces that make a walk cheap must not change what it yields: a batch filled into recycled
// records, the record cursor of the JSON writer, the wide scans for escaping and UTF-8 checks,
// and text read as a view of SQLite's own bytes.

#include "bench/MessagesDatabaseGenerator.h"
#include "core/messages/MessagesCollector.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/support/JSONWriter.h"
#include "core/support/UTF8.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace tern {
namespace {

using Handler = nlohmann::json::error_handler_t;

// ---- A batch filled into recycled records ----

// Records that share nothing with what the walk yields: every optional present, names and
// emails filled in, long texts, more of them than a batch holds.
std::vector<MessageRecord> strangerRecords(std::size_t count) {
    std::vector<MessageRecord> records;
    for (std::size_t i = 0; i < count; ++i) {
        records.push_back(MessageRecord{
            .guid = std::string(200, 'g'),
            .rowID = -1,
            .chatGUID = std::string(100, 'c'),
            .participants = {"one", "two", "three", std::string(80, 'p')},
            .participantNames = {{"one", "Name"}},
            .participantEmails = {{"one", {"a@example.test", "b@example.test"}}},
            .senderHandle = std::string(50, 's'),
            .isFromMe = true,
            .service = std::string(40, 'v'),
            .sentAt = Date{},
            .isGroupThread = true,
            .hasAttachments = true,
            .associatedMessageType = 2000,
            .body = std::string(1000, 'b'),
            .bodyUnavailable = true,
        });
    }
    return records;
}

// The batch the walk handed out last, as a scan leaves it before handing it back: its records
// enriched with names and emails, and (every other time) some stranger records after them.
MessagesCollector::Batch worn(MessagesCollector::Batch batch, int round) {
    for (MessageRecord& record : batch.records) {
        std::map<std::string, std::string> names;
        std::map<std::string, std::vector<std::string>> emails;
        for (const std::string& participant : record.participants) {
            names.emplace(participant, "Someone");
            emails[participant] = {"someone@example.test"};
        }
        record = record.withIdentities(std::move(names), std::move(emails));
    }
    if (round % 2 == 1) {
        for (MessageRecord& stranger : strangerRecords(3)) {
            batch.records.push_back(std::move(stranger));
        }
    }
    return batch;
}

void expectSameBatch(const MessagesCollector::Batch& fresh,
                     const MessagesCollector::Batch& recycled) {
    ASSERT_EQ(fresh.records.size(), recycled.records.size());
    for (std::size_t i = 0; i < fresh.records.size(); ++i) {
        ASSERT_EQ(fresh.records[i], recycled.records[i]) << "record " << i;
    }
    EXPECT_EQ(fresh.highWatermark, recycled.highWatermark);
    EXPECT_EQ(fresh.lowWatermark, recycled.lowWatermark);
    EXPECT_EQ(fresh.scanned, recycled.scanned);
    EXPECT_EQ(fresh.skippedOutOfScope, recycled.skippedOutOfScope);
    EXPECT_EQ(fresh.skippedUndecodable, recycled.skippedUndecodable);
    EXPECT_EQ(fresh.skippedNotUserContent, recycled.skippedNotUserContent);
    EXPECT_EQ(fresh.hasMore, recycled.hasMore);
}

struct WalkCase {
    CollectionMode mode;
    ThreadScope scope;
    bool ascending;
    int batchLimit;
};

class RecycledBatchTest : public ::testing::TestWithParam<WalkCase> {
protected:
    static void SetUpTestSuite() {
        s_directory = new testing::TemporaryDirectory();
        bench::MessagesDatabaseGenerator::Options options;
        options.path = *s_directory / "chat.db";
        options.messages = 1500;
        options.chats = 40;
        options.seed = 11;
        options.endUnixSeconds = 1'767'225'600;
        bench::MessagesDatabaseGenerator::generate(options);
    }
    static void TearDownTestSuite() {
        delete s_directory;
        s_directory = nullptr;
    }

    static testing::TemporaryDirectory* s_directory;
};

testing::TemporaryDirectory* RecycledBatchTest::s_directory = nullptr;

// Two collectors walk the same history side by side, one with fresh batches and one handing
// each batch back, worn, for the next: every batch is the same.
TEST_P(RecycledBatchTest, YieldsWhatAFreshBatchYields) {
    const WalkCase walk = GetParam();
    const SQLiteDatabase database((*s_directory / "chat.db").string());
    MessagesCollector freshCollector(database);
    MessagesCollector recyclingCollector(database);
    std::unordered_set<std::string> hints;
    // Some of the generated handles' keys, so that the scope keeps some messages and drops others.
    for (const auto& [chatID, info] : freshCollector.chats()) {
        if (chatID % 3 == 0 && !info.participants.empty()) {
            hints.insert(info.participants.front().substr(info.participants.front().size() - 10));
        }
    }
    const MessagesCollector::Options options{.mode = walk.mode,
                                             .scope = walk.scope,
                                             .batchLimit = walk.batchLimit,
                                             .knownHandleHints = hints};
    std::int64_t cursor = walk.ascending ? 0 : std::numeric_limits<std::int64_t>::max();
    MessagesCollector::Batch recycled{};
    recycled.records = strangerRecords(static_cast<std::size_t>(walk.batchLimit) + 5);
    std::int64_t records = 0;
    for (int round = 0;; ++round) {
        ASSERT_LT(round, 5000) << "the walk does not end";
        const MessagesCollector::Batch fresh =
            walk.ascending ? freshCollector.collect(cursor, options)
                           : freshCollector.collectBackfill(cursor, options);
        recycled = walk.ascending
                       ? recyclingCollector.collect(cursor, options, std::move(recycled))
                       : recyclingCollector.collectBackfill(cursor, options, std::move(recycled));
        expectSameBatch(fresh, recycled);
        if (HasFatalFailure()) {
            return;
        }
        records += static_cast<std::int64_t>(fresh.records.size());
        cursor = walk.ascending ? fresh.highWatermark : fresh.lowWatermark;
        if (!fresh.hasMore) {
            break;
        }
        recycled = worn(std::move(recycled), round);
    }
    EXPECT_GT(records, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, RecycledBatchTest,
    ::testing::Values(
        WalkCase{CollectionMode::withBodies, ThreadScope::allThreads, false, 500},
        WalkCase{CollectionMode::withBodies, ThreadScope::allThreads, true, 7},
        WalkCase{CollectionMode::withBodies, ThreadScope::knownContactsOnly, false, 50},
        WalkCase{CollectionMode::metadataOnly, ThreadScope::allThreads, false, 1},
        WalkCase{CollectionMode::metadataOnly, ThreadScope::knownContactsOnly, true, 500}));

// ---- The record cursor ----

MessageRecord sampleRecord() {
    return MessageRecord{
        .guid = "G-1",
        .rowID = std::numeric_limits<std::int64_t>::min(),
        .chatGUID = "chat \"one\"",
        .participants = {"+15550001", "caf\xC3\xA9@example.test"},
        .participantNames = {{"+15550001", "Ann\n"}},
        .participantEmails = {{"+15550001", {"a@example.test", "b\\@example.test"}}},
        .senderHandle = "+15550001",
        .isFromMe = false,
        .service = "SMS",
        .sentAt = Date{std::chrono::seconds{1'700'000'000}},
        .isGroupThread = true,
        .hasAttachments = false,
        .associatedMessageType = std::numeric_limits<std::int64_t>::max(),
        .body = std::string(3000, '\x01') + "end",
        .bodyUnavailable = false,
    };
}

// A cursor whose first guess is far too small grows as it goes and still writes dump's bytes;
// so does one opened at the end of a buffer that already holds text.
TEST(RecordCursorTest, GrowsBeyondItsGuess) {
    const MessageRecord record = sampleRecord();
    const std::string expected = record.toJSON().dump();
    for (const std::size_t guess : {std::size_t{0}, std::size_t{1}, std::size_t{37}}) {
        std::string buffer = "prefix";
        JSONWriter writer(buffer, JSONWriter::InvalidUTF8::fail);
        {
            JSONWriter::Cursor out(writer, guess);
            out.beginArray();
            out.integer(1);
            out.string(record.body.value());
            out.boolean(false);
            out.endArray();
        }
        EXPECT_EQ(buffer, "prefix[1," + nlohmann::json(record.body.value()).dump() + ",false]");
        buffer.clear();
        writer.reset();
        record.writeJSON(writer);
        EXPECT_EQ(buffer, expected);
    }
}

// A text refused half-way through a record leaves the buffer holding exactly what was written
// before it, not the room the cursor had made.
TEST(RecordCursorTest, ARefusedTextLeavesNoRoomBehind) {
    MessageRecord record = sampleRecord();
    record.body = "bad \xFF byte";
    std::string buffer = "before";
    JSONWriter writer(buffer, JSONWriter::InvalidUTF8::fail);
    EXPECT_THROW(record.writeJSON(writer), JSONWriter::EncodingError);
    const std::string whole = record.toJSON().dump(-1, ' ', false, Handler::replace);
    const std::string upToBody = whole.substr(0, whole.find("\"body\":") + 7) + "\"";
    EXPECT_EQ(buffer, "before" + upToBody);
}

// ---- The wide scans ----

// Each byte that needs work, at every position of texts from 0 to 40 bytes (around the 8- and
// 16-byte steps of the scans and the overlapping last step), with plain ASCII around it.
std::vector<std::string> bytesNeedingWork() {
    return {"\"",       "\\",           std::string(1, '\0'), "\x1f", "\n",   "\x7f",
            "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",   "\xFF", "\xC3", "\xED\xA0\x80",
            "\x80"};
}

TEST(WideScanTest, EscapesEveryPositionAsDumpDoes) {
    for (const std::string& special : bytesNeedingWork()) {
        for (std::size_t length = 0; length <= 40; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                const std::string text =
                    std::string(at, 'a') + special + std::string(length - at, 'z');
                std::string buffer;
                JSONWriter writer(buffer, JSONWriter::InvalidUTF8::replace);
                writer.string(text);
                ASSERT_EQ(buffer, nlohmann::json(text).dump(-1, ' ', false, Handler::replace))
                    << "length " << length << ", at " << at;
                const bool valid = UTF8::isValid(text);
                std::string strict;
                JSONWriter strictWriter(strict, JSONWriter::InvalidUTF8::fail);
                if (valid) {
                    strictWriter.string(text);
                    ASSERT_EQ(strict, nlohmann::json(text).dump());
                } else {
                    ASSERT_THROW(strictWriter.string(text), JSONWriter::EncodingError);
                }
            }
        }
    }
}

// The check one sequence at a time, as it was before the wide scan.
bool validOneByOne(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t length = UTF8::sequenceLength(text, index);
        if (length == 0) {
            return false;
        }
        index += length;
    }
    return true;
}

TEST(WideScanTest, ChecksUTF8AtEveryPosition) {
    for (const std::string& special : bytesNeedingWork()) {
        for (std::size_t length = 0; length <= 40; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                const std::string text =
                    std::string(at, 'a') + special + std::string(length - at, 'z');
                ASSERT_EQ(UTF8::isValid(text), validOneByOne(text))
                    << "length " << length << ", at " << at;
                // Two non-ASCII pieces, the second one anywhere after the first.
                const std::string twice = text + std::string(at % 17, 'q') + special;
                ASSERT_EQ(UTF8::isValid(twice), validOneByOne(twice));
            }
        }
    }
}

// ---- Text as a view of SQLite's bytes ----

// Row::text gives what Row::string gives: NULL as none, the bytes up to the first NUL, and
// ill-formed UTF-8 repaired; the view of a valid text points into SQLite's memory.
TEST(RowTextTest, ReadsAsStringDoes) {
    const testing::TemporaryDirectory directory;
    const std::string path = (directory / "texts.db").string();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE t (id INTEGER PRIMARY KEY, v);"
                               "INSERT INTO t (v) VALUES (NULL), (''), ('plain'),"
                               " (CAST(X'61006200' AS TEXT)), (CAST(X'6162FF63C3' AS TEXT)),"
                               " (CAST(X'C3A9E282AC' AS TEXT)), (42), (X'414243');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const SQLiteDatabase database(path);
    int rows = 0;
    database.query("SELECT v FROM t ORDER BY id", {}, [&](const SQLiteDatabase::Row& row) {
        ++rows;
        std::string repaired = "left over";
        const std::optional<std::string_view> view = row.text(0, repaired);
        const std::optional<std::string> copy = row.string(0);
        ASSERT_EQ(view.has_value(), copy.has_value()) << "row " << rows;
        if (copy) {
            EXPECT_EQ(std::string(*view), *copy) << "row " << rows;
            // Only the fifth text (0xFF, and 0xC3 at the end) is ill-formed.
            if (rows != 5) {
                EXPECT_NE(view->data(), repaired.data()) << "row " << rows;
            } else {
                EXPECT_EQ(view->data(), repaired.data());
            }
        }
    });
    EXPECT_EQ(rows, 8);
}

} // namespace
} // namespace tern
