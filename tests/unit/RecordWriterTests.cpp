// The streaming writer must write exactly the bytes nlohmann::json's dump() writes for the same
// values: the backend and every reader of vuvo-collect's lines see no difference.

#include "CollectCommand.h"
#include "bench/MessagesDatabaseGenerator.h"
#include "core/messages/MessageRecord.h"
#include "core/messages/MessagesCollector.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/support/ISO8601.h"
#include "core/support/JSONWriter.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tern {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Handler = nlohmann::json::error_handler_t;

// How the record was written before the streaming writer: a tree of values, dumped.
std::string dumped(const MessageRecord& record, Handler handler) {
    return record.toJSON().dump(-1, ' ', false, handler);
}

std::string written(const MessageRecord& record, JSONWriter::InvalidUTF8 invalid) {
    std::string buffer;
    JSONWriter writer(buffer, invalid);
    record.writeJSON(writer);
    return buffer;
}

std::string dumpedString(const std::string& text, Handler handler) {
    return nlohmann::json(text).dump(-1, ' ', false, handler);
}

std::string writtenString(const std::string& text, JSONWriter::InvalidUTF8 invalid) {
    std::string buffer;
    JSONWriter writer(buffer, invalid);
    writer.string(text);
    return buffer;
}

// Texts whose escaping differs between writers: every control character, the two characters
// JSON always escapes, the ones some writers escape and dump does not ('/', DEL, U+2028,
// U+2029), multi-byte and non-BMP characters, and ill-formed UTF-8 of every sort (stray
// continuation bytes, truncated sequences at the end and in the middle, overlong forms,
// surrogates, code points past U+10FFFF, bytes that never occur).
std::vector<std::string> trickyTexts() {
    std::vector<std::string> texts = {
        "",
        "plain ASCII text",
        "quote \" and backslash \\ and slash /",
        "\"\\\"\\\\",
        std::string("nul \0 inside", 12),
        "tab\tnewline\ncarriage\rformfeed\fbackspace\bvertical\v",
        "\x1f\x01\x7f",
        "line separator \xE2\x80\xA8 paragraph separator \xE2\x80\xA9",
        "caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x9Cquoted\xE2\x80\x9D",
        "emoji \xF0\x9F\x98\x80 and \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD non-BMP \xF4\x8F\xBF\xBF",
        "\xEF\xBB\xBF byte-order mark, U+FFFD \xEF\xBF\xBD itself",
        "stray continuation \x80 here",
        "\xBF\xBF\xBF",
        "truncated two \xC3",
        "truncated three \xE2\x82",
        "truncated four \xF0\x9F\x98",
        "truncated in the middle \xE2\x82 then text",
        "\xF0\x9F\x98 \xF0\x9F\x98\x80",
        "overlong slash \xC0\xAF and nul \xC0\x80",
        "overlong three \xE0\x80\xAF",
        "overlong four \xF0\x80\x80\xAF",
        "surrogate \xED\xA0\x80 and \xED\xBF\xBF",
        "beyond U+10FFFF \xF4\x90\x80\x80 and \xF5\x80\x80\x80",
        "never \xFE and \xFF bytes",
        "lead then ASCII \xC3"
        "A\xE2"
        "B",
        "\xC3\xC3\xA9",
        "\xE2\x82\xE2\x82\xAC",
        "\"\xC3",
        "\\\xFF\n",
    };
    std::string allControls;
    for (int byte = 0; byte < 0x20; ++byte) {
        allControls.push_back(static_cast<char>(byte));
    }
    texts.push_back(allControls);
    std::string everyByte;
    for (int byte = 0; byte < 0x100; ++byte) {
        everyByte.push_back(static_cast<char>(byte));
    }
    texts.push_back(everyByte);
    // Longer than dump's 512-byte internal buffer, with escapes and a bad byte across its edge.
    std::string long1(509, 'x');
    long1 += "\n\xE2\x82\xAC\xC3\"";
    long1 += std::string(600, 'y');
    texts.push_back(long1);
    std::string long2;
    for (int i = 0; i < 300; ++i) {
        long2 += "\x01\xF0\x9F\x98\x80\xE2";
    }
    texts.push_back(long2);
    return texts;
}

// Every text: the same bytes as dump with replace; with strict, dump throws exactly when the
// writer does, and otherwise writes the same bytes.
void expectSameAsDump(const std::string& text) {
    EXPECT_EQ(writtenString(text, JSONWriter::InvalidUTF8::replace),
              dumpedString(text, Handler::replace))
        << ::testing::PrintToString(text);
    bool dumpRefused = false;
    std::string strict;
    try {
        strict = dumpedString(text, Handler::strict);
    } catch (const nlohmann::json::type_error&) {
        dumpRefused = true;
    }
    if (dumpRefused) {
        EXPECT_THROW(writtenString(text, JSONWriter::InvalidUTF8::fail), JSONWriter::EncodingError)
            << ::testing::PrintToString(text);
    } else {
        EXPECT_EQ(writtenString(text, JSONWriter::InvalidUTF8::fail), strict)
            << ::testing::PrintToString(text);
    }
}

TEST(JSONWriterTest, EscapesTrickyTextsAsDumpDoes) {
    for (const std::string& text : trickyTexts()) {
        expectSameAsDump(text);
    }
}

// Random byte strings weighted towards the bytes that matter (controls, quotes, backslashes,
// lead and continuation bytes), so that every way a sequence can break is met many times.
TEST(JSONWriterTest, EscapesRandomBytesAsDumpDoes) {
    std::mt19937_64 random(20260101);
    const std::string interesting = std::string("\"\\/\n\t\x01\x1f\x7f a\0", 11) +
                                    "\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xed\xee\xef"
                                    "\xf0\xf1\xf4\xf5\xff";
    for (int round = 0; round < 50000; ++round) {
        std::string text;
        const auto length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            const std::uint64_t pick = random();
            text.push_back(pick % 3 == 0 ? static_cast<char>(pick >> 8U)
                                         : interesting[(pick >> 8U) % interesting.size()]);
        }
        expectSameAsDump(text);
        if (HasFailure()) {
            return;
        }
    }
}

TEST(JSONWriterTest, SeparatesValuesAsDumpDoes) {
    std::string buffer;
    JSONWriter writer(buffer, JSONWriter::InvalidUTF8::fail);
    writer.beginObject();
    writer.key("a");
    writer.beginArray();
    writer.endArray();
    writer.key("b");
    writer.beginObject();
    writer.endObject();
    writer.key("c\n");
    writer.beginArray();
    writer.integer(std::numeric_limits<std::int64_t>::min());
    writer.integer(std::numeric_limits<std::int64_t>::max());
    writer.integer(0);
    writer.boolean(true);
    writer.beginObject();
    writer.key("");
    writer.boolean(false);
    writer.endObject();
    writer.string("x");
    writer.endArray();
    writer.endObject();
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    expected["a"] = nlohmann::ordered_json::array();
    expected["b"] = nlohmann::ordered_json::object();
    expected["c\n"] = {std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(),
                       0,
                       true,
                       {{"", false}},
                       "x"};
    EXPECT_EQ(buffer, expected.dump());
}

// ISO8601::append against the formatter the API encoder uses, from the smallest to the largest
// Date and densely around the years a Messages database holds.
TEST(JSONWriterTest, DatesAsISO8601Format) {
    std::vector<Date> dates = {
        Date::min(),
        Date::max(),
        Date{},
        Date{} - 1us,
        Date{sys_days{2001y / 1 / 1}},
        Date{sys_days{2000y / 2 / 29}} + 23h + 59min + 59s + 999999us,
        Date{sys_days{1900y / 3 / 1}} - 1s,
        Date{sys_days{9999y / 12 / 31}} + 86399s,
        Date{sys_days{10000y / 1 / 1}},
        Date{sys_days{year{-1} / 12 / 31}},
        Date{sys_days{year{0} / 1 / 1}},
        Date{sys_days{year{-10000} / 6 / 15}},
    };
    std::mt19937_64 random(7);
    for (int i = 0; i < 100000; ++i) {
        dates.push_back(Date{microseconds{static_cast<std::int64_t>(random())}});
        // 1970 to about 2100, to the microsecond.
        dates.push_back(
            Date{microseconds{static_cast<std::int64_t>(random() % 4'100'000'000'000'000ULL)}});
    }
    for (const Date date : dates) {
        std::string appended = "prefix";
        ISO8601::append(appended, date);
        ASSERT_EQ(appended, "prefix" + ISO8601::format(date)) << date.time_since_epoch().count();
    }
}

MessageRecord sampleRecord() {
    return MessageRecord{
        "00000000-TEST-GUID-0000-000000000001",
        4242,
        "iMessage;-;chat-test-0001",
        {"+15550100001", "test.person@example.test"},
        {{"+15550100001", "Test Person"}},
        {{"+15550100001", {"test.person@example.test", "other@example.test"}}},
        "+15550100001",
        false,
        "iMessage",
        Date{sys_days{2024y / 3 / 1}} + 17h + 5min + 9s,
        true,
        true,
        2000,
        "fake message text",
        false,
    };
}

// Every string field of a record in turn holds each tricky text.
TEST(RecordWriterTest, RecordsWithTrickyTextsInEveryField) {
    for (const std::string& text : trickyTexts()) {
        std::vector<MessageRecord> records;
        for (int field = 0; field < 9; ++field) {
            MessageRecord record = sampleRecord();
            switch (field) {
            case 0:
                record.guid = text;
                break;
            case 1:
                record.chatGUID = text;
                break;
            case 2:
                record.participants = {text, text + "x"};
                break;
            case 3:
                record.participantNames = {{text, text}};
                break;
            case 4:
                record.participantEmails = {{text, {text, ""}}, {"", {}}};
                break;
            case 5:
                record.senderHandle = text;
                break;
            case 6:
                record.service = text;
                break;
            case 7:
                record.body = text;
                break;
            default:
                record.body = text + text;
                record.participantNames = {{"b", text}, {"a", "\n"}};
            }
            records.push_back(record);
        }
        for (const MessageRecord& record : records) {
            ASSERT_EQ(written(record, JSONWriter::InvalidUTF8::replace),
                      dumped(record, Handler::replace));
            bool dumpRefused = false;
            std::string strict;
            try {
                strict = dumped(record, Handler::strict);
            } catch (const nlohmann::json::type_error&) {
                dumpRefused = true;
            }
            if (dumpRefused) {
                EXPECT_THROW(written(record, JSONWriter::InvalidUTF8::fail),
                             JSONWriter::EncodingError);
            } else {
                EXPECT_EQ(written(record, JSONWriter::InvalidUTF8::fail), strict);
            }
        }
    }
}

// Each optional present and absent, collections empty and full, booleans both ways, the integer
// limits.
TEST(RecordWriterTest, EveryShapeOfRecord) {
    for (unsigned mask = 0; mask < (1U << 10U); ++mask) {
        MessageRecord record = sampleRecord();
        const auto bit = [mask](unsigned index) { return ((mask >> index) & 1U) != 0; };
        if (bit(0)) {
            record.chatGUID.reset();
        }
        if (bit(1)) {
            record.senderHandle.reset();
        }
        if (bit(2)) {
            record.service.reset();
        }
        if (bit(3)) {
            record.body.reset();
        }
        if (bit(4)) {
            record.participants.clear();
            record.participantNames.clear();
            record.participantEmails.clear();
        }
        record.isFromMe = bit(5);
        record.isGroupThread = bit(6);
        record.hasAttachments = bit(7);
        record.bodyUnavailable = bit(8);
        if (bit(9)) {
            record.rowID = std::numeric_limits<std::int64_t>::min();
            record.associatedMessageType = std::numeric_limits<std::int64_t>::max();
            record.sentAt = Date{} - 1us;
        }
        ASSERT_EQ(written(record, JSONWriter::InvalidUTF8::fail), dumped(record, Handler::strict))
            << mask;
    }
}

// Every record a generated Messages database gives, in both modes and both directions (one-to-one
// and group conversations, messages in two conversations, reactions, texts only in archived
// bodies, attachments, SMS and iMessage), also as the scan runner sends them once the address
// book has named their participants; and vuvo-collect's lines for the same walk.
TEST(RecordWriterTest, EveryRecordOfAGeneratedDatabase) {
    const testing::TemporaryDirectory directory;
    bench::MessagesDatabaseGenerator::Options options;
    options.path = directory / "chat.db";
    options.messages = 6000;
    options.chats = 120;
    options.seed = 3;
    options.endUnixSeconds = 1'767'225'600;
    bench::MessagesDatabaseGenerator::generate(options);

    SQLiteDatabase database(options.path.string());
    MessagesCollector collector(database);
    std::int64_t records = 0;
    std::int64_t withBodies = 0;
    for (const CollectionMode mode : {CollectionMode::withBodies, CollectionMode::metadataOnly}) {
        collect::WalkOptions walk;
        walk.mode = mode;
        walk.batchLimit = 500;
        std::string lines;
        JSONWriter lineWriter(lines, JSONWriter::InvalidUTF8::replace);
        std::string expectedLines;
        collect::walk(collector, walk, [&](const MessageRecord& record) {
            ++records;
            withBodies += record.body ? 1 : 0;
            ASSERT_EQ(written(record, JSONWriter::InvalidUTF8::fail),
                      dumped(record, Handler::strict));
            std::map<std::string, std::string> names;
            std::map<std::string, std::vector<std::string>> emails;
            for (const std::string& participant : record.participants) {
                names.emplace(participant, "Caf\xC3\xA9 \"Name\" \xF0\x9F\x98\x80");
                emails[participant] = {"one@example.test", "two@example.test"};
            }
            const MessageRecord enriched = record.withIdentities(names, emails);
            ASSERT_EQ(written(enriched, JSONWriter::InvalidUTF8::fail),
                      dumped(enriched, Handler::strict));
            collect::appendLine(lineWriter, record);
            expectedLines += dumped(record, Handler::replace) + "\n";
        });
        EXPECT_EQ(lines, expectedLines);
    }
    // Both modes together: the walk saw the whole history twice.
    EXPECT_GT(records, 11000);
    EXPECT_GT(withBodies, 5000);
}

} // namespace
} // namespace tern
