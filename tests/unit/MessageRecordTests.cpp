#include "core/messages/AppleEpoch.h"
#include "core/messages/CollectionMode.h"
#include "core/messages/CollectionPreferences.h"
#include "core/messages/MessageRecord.h"
#include "core/messages/ThreadScope.h"
#include "core/support/Error.h"
#include "core/support/ISO8601.h"
#include "core/support/InMemoryDefaults.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tern {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();

Date at(year_month_day day, microseconds timeOfDay = 0us) {
    return Date{sys_days{day}} + timeOfDay;
}

// A record with every optional field present.
MessageRecord fullRecord() {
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
        at(2024y / 3 / 1, 17h + 5min + 9s),
        true,
        true,
        2000,
        "fake message text",
        false,
    };
}

MessageRecord recordWithoutOptionals() {
    MessageRecord record = fullRecord();
    record.chatGUID.reset();
    record.senderHandle.reset();
    record.service.reset();
    record.body.reset();
    return record;
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// --- MessageRecord JSON ------------------------------------------------------------------------

TEST(MessageRecordJSONTest, WritesEveryFieldInFieldOrder) {
    const auto encoded = fullRecord().toJSON();
    const std::vector<std::string> expected = {
        "guid",
        "rowID",
        "chatGUID",
        "participants",
        "participantNames",
        "participantEmails",
        "senderHandle",
        "isFromMe",
        "service",
        "sentAt",
        "isGroupThread",
        "hasAttachments",
        "associatedMessageType",
        "body",
        "bodyUnavailable",
    };
    EXPECT_EQ(keysOf(encoded), expected);
    EXPECT_EQ(
        encoded.dump(),
        R"({"guid":"00000000-TEST-GUID-0000-000000000001","rowID":4242,)"
        R"("chatGUID":"iMessage;-;chat-test-0001",)"
        R"("participants":["+15550100001","test.person@example.test"],)"
        R"("participantNames":{"+15550100001":"Test Person"},)"
        R"("participantEmails":{"+15550100001":["test.person@example.test","other@example.test"]},)"
        R"("senderHandle":"+15550100001","isFromMe":false,"service":"iMessage",)"
        R"("sentAt":"2024-03-01T17:05:09Z","isGroupThread":true,"hasAttachments":true,)"
        R"("associatedMessageType":2000,"body":"fake message text","bodyUnavailable":false})");
}

TEST(MessageRecordJSONTest, OmitsAbsentOptionalsInsteadOfWritingNull) {
    const auto encoded = recordWithoutOptionals().toJSON();
    EXPECT_EQ(encoded.size(), 11u);
    for (const char* key : {"chatGUID", "senderHandle", "service", "body"}) {
        EXPECT_FALSE(encoded.contains(key)) << key;
    }
    for (const auto& item : encoded.items()) {
        EXPECT_FALSE(item.value().is_null()) << item.key();
    }
}

TEST(MessageRecordJSONTest, EmptyCollectionsStayPresent) {
    MessageRecord record = recordWithoutOptionals();
    record.participants.clear();
    record.participantNames.clear();
    record.participantEmails.clear();
    const auto encoded = record.toJSON();
    EXPECT_EQ(encoded.at("participants"), nlohmann::ordered_json::array());
    EXPECT_EQ(encoded.at("participantNames"), nlohmann::ordered_json::object());
    EXPECT_EQ(encoded.at("participantEmails"), nlohmann::ordered_json::object());
}

TEST(MessageRecordJSONTest, DropsTheFractionOfSentAt) {
    MessageRecord record = fullRecord();
    record.sentAt = at(2024y / 3 / 1, 17h + 5min + 9s + 987654us);
    EXPECT_EQ(record.toJSON().at("sentAt"), "2024-03-01T17:05:09Z");
}

TEST(MessageRecordJSONTest, RoundTrips) {
    for (const MessageRecord& record : {fullRecord(), recordWithoutOptionals()}) {
        const json encoded = json::parse(record.toJSON().dump());
        EXPECT_EQ(MessageRecord::fromJSON(encoded), record);
    }
}

TEST(MessageRecordJSONTest, AcceptsNullOrMissingOptionals) {
    json withNulls = json::parse(recordWithoutOptionals().toJSON().dump());
    for (const char* key : {"chatGUID", "senderHandle", "service", "body"}) {
        withNulls[key] = nullptr;
    }
    EXPECT_EQ(MessageRecord::fromJSON(withNulls), recordWithoutOptionals());
}

TEST(MessageRecordJSONTest, IgnoresUnknownKeys) {
    json encoded = json::parse(fullRecord().toJSON().dump());
    encoded["somethingNew"] = 1;
    EXPECT_EQ(MessageRecord::fromJSON(encoded), fullRecord());
}

TEST(MessageRecordJSONTest, RequiresEveryNonOptionalKey) {
    for (const char* key : {"guid", "rowID", "participants", "participantNames",
                            "participantEmails", "isFromMe", "sentAt", "isGroupThread",
                            "hasAttachments", "associatedMessageType", "bodyUnavailable"}) {
        json encoded = json::parse(fullRecord().toJSON().dump());
        encoded.erase(key);
        try {
            MessageRecord::fromJSON(encoded);
            ADD_FAILURE() << "decoded without " << key;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.description(),
                      std::string("The message record has no valid \"") + key + "\".");
        }
    }
}

struct WrongValueCase {
    const char* key;
    json value;
};

TEST(MessageRecordJSONTest, RejectsValuesOfTheWrongType) {
    const std::vector<WrongValueCase> cases = {
        {"guid", nullptr},
        {"guid", 7},
        {"rowID", 42.0},
        {"rowID", 42.5},
        {"rowID", "42"},
        {"rowID", nullptr},
        {"rowID", std::uint64_t{1} << 63},
        {"chatGUID", 7},
        {"participants", "+15550100001"},
        {"participants", json::array({"+15550100001", 2})},
        {"participantNames", json::array()},
        {"participantNames", json{{"+15550100001", 1}}},
        {"participantEmails", json{{"+15550100001", "test.person@example.test"}}},
        {"participantEmails", json{{"+15550100001", json::array({nullptr})}}},
        {"senderHandle", false},
        {"isFromMe", 0},
        {"isFromMe", "false"},
        {"service", json::object()},
        {"sentAt", 1709312709},
        {"sentAt", "yesterday"},
        {"sentAt", "2024-03-01T17:05:09.500Z"},
        {"sentAt", "2023-02-30T17:05:09Z"},
        {"isGroupThread", nullptr},
        {"hasAttachments", 1},
        {"associatedMessageType", 2000.0},
        {"associatedMessageType", true},
        {"body", 5},
        {"bodyUnavailable", "true"},
    };
    for (const auto& testCase : cases) {
        json encoded = json::parse(fullRecord().toJSON().dump());
        encoded[testCase.key] = testCase.value;
        try {
            MessageRecord::fromJSON(encoded);
            ADD_FAILURE() << "accepted " << testCase.key << " = " << testCase.value.dump();
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.description(),
                      std::string("The message record has no valid \"") + testCase.key + "\".")
                << testCase.value.dump();
        }
    }
}

TEST(MessageRecordJSONTest, AcceptsTheExtremesOfSigned64BitIntegers) {
    json encoded = json::parse(fullRecord().toJSON().dump());
    encoded["rowID"] = int64Max;
    encoded["associatedMessageType"] = int64Min;
    const MessageRecord decoded = MessageRecord::fromJSON(encoded);
    EXPECT_EQ(decoded.rowID, int64Max);
    EXPECT_EQ(decoded.associatedMessageType, int64Min);
}

TEST(MessageRecordJSONTest, RejectsANonObject) {
    for (const json& value : {json::array(), json(nullptr), json("record"), json(1)}) {
        EXPECT_THROW(MessageRecord::fromJSON(value), DecodingError) << value.dump();
    }
}

TEST(MessageRecordTest, WithIdentitiesReplacesOnlyNamesAndEmails) {
    const MessageRecord original = fullRecord();
    const MessageRecord enriched =
        original.withIdentities({{"test.person@example.test", "Another Name"}}, {});

    EXPECT_EQ(enriched.participantNames,
              (std::map<std::string, std::string>{{"test.person@example.test", "Another Name"}}));
    EXPECT_TRUE(enriched.participantEmails.empty());

    MessageRecord restored = enriched;
    restored.participantNames = original.participantNames;
    restored.participantEmails = original.participantEmails;
    EXPECT_EQ(restored, original);
}

// --- AppleEpoch --------------------------------------------------------------------------------

struct RawDateCase {
    std::int64_t raw;
    std::optional<std::string> expected;
};

TEST(AppleEpochTest, ReadsRawDatesAsSecondsOrNanoseconds) {
    const std::vector<RawDateCase> cases = {
        {0, std::nullopt},
        {-5, std::nullopt},
        {int64Min, std::nullopt},
        {1, "2001-01-01T00:00:01Z"},
        {99999999999, "5169-11-16T09:46:39Z"},  // still seconds
        {100000000000, "2001-01-01T00:01:40Z"}, // nanoseconds from here on
        {700000000000000000, "2023-03-08T20:26:40Z"},
        {int64Max, "2293-04-11T23:47:16Z"},
    };
    for (const auto& testCase : cases) {
        const auto date = AppleEpoch::date(testCase.raw);
        const std::optional<std::string> text =
            date ? std::optional(ISO8601::format(*date)) : std::nullopt;
        EXPECT_EQ(text, testCase.expected) << testCase.raw;
    }
}

TEST(AppleEpochTest, KeepsNanosecondDatesToTheMicrosecond) {
    // 9223372036.854775807 seconds after 2001: the sub-microsecond 807 is all that goes.
    const auto date = AppleEpoch::date(int64Max);
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(date->time_since_epoch() % 1s, 854775us);

    EXPECT_EQ(AppleEpoch::date(700000000000001999), at(2023y / 3 / 8, 20h + 26min + 40s + 1us));
}

TEST(AppleEpochTest, RawNanosecondsCountsFrom2001) {
    EXPECT_EQ(AppleEpoch::rawNanoseconds(at(2001y / 1 / 1)), 0);
    EXPECT_EQ(AppleEpoch::rawNanoseconds(at(2023y / 3 / 8, 20h + 26min + 40s)), 700000000000000000);
    EXPECT_EQ(AppleEpoch::rawNanoseconds(Date{}), -978307200000000000);
    EXPECT_EQ(AppleEpoch::rawNanoseconds(at(2000y / 12 / 31, 23h + 59min + 59s + 500ms)),
              -500000000);
}

TEST(AppleEpochTest, RawNanosecondsSaturatesFarFrom2001) {
    EXPECT_EQ(AppleEpoch::rawNanoseconds(Date::max()), int64Max);
    EXPECT_EQ(AppleEpoch::rawNanoseconds(Date::min()), int64Min);
    EXPECT_EQ(AppleEpoch::rawNanoseconds(at(2294y / 1 / 1)), int64Max);
    EXPECT_EQ(AppleEpoch::rawNanoseconds(at(1707y / 1 / 1)), int64Min);
}

TEST(AppleEpochTest, RawSecondsTruncatesTowardZero) {
    EXPECT_EQ(AppleEpoch::rawSeconds(at(2001y / 1 / 1, 1s + 999999us)), 1);
    EXPECT_EQ(AppleEpoch::rawSeconds(at(2000y / 12 / 31, 23h + 59min + 59s + 500ms)), 0);
    EXPECT_EQ(AppleEpoch::rawSeconds(at(2000y / 12 / 31, 23h + 59min + 58s + 500ms)), -1);
    EXPECT_EQ(AppleEpoch::rawSeconds(Date{-500ms}), -978307200);
    EXPECT_EQ(AppleEpoch::rawSeconds(Date{500ms}), -978307199);
    EXPECT_EQ(AppleEpoch::rawSeconds(Date::max()), 9223372036854 - 978307200);
    EXPECT_EQ(AppleEpoch::rawSeconds(Date::min()), -9223372036854 - 978307200);
}

TEST(AppleEpochTest, RawFormsReadBackAsTheSameDate) {
    for (const Date date : {at(2001y / 1 / 1, 100s), at(2024y / 3 / 1, 17h + 5min + 9s + 123456us),
                            at(2262y / 4 / 11, 23h)}) {
        EXPECT_EQ(AppleEpoch::date(AppleEpoch::rawNanoseconds(date)), date)
            << ISO8601::format(date);
        EXPECT_EQ(AppleEpoch::date(AppleEpoch::rawSeconds(date)), floor<seconds>(date))
            << ISO8601::format(date);
    }
}

TEST(AppleEpochTest, NanosecondsInTheFirstHundredSecondsReadAsSeconds) {
    // The two encodings overlap: one second after 2001 in nanoseconds is below the boundary.
    const Date oneSecondIn = at(2001y / 1 / 1, 1s);
    EXPECT_EQ(AppleEpoch::rawNanoseconds(oneSecondIn), 1000000000);
    EXPECT_EQ(AppleEpoch::date(AppleEpoch::rawNanoseconds(oneSecondIn)),
              at(2001y / 1 / 1) + 1000000000s);
}

// --- CollectionMode and ThreadScope --------------------------------------------------------------

TEST(CollectionModeTest, ConvertsToAndFromItsExactStrings) {
    for (const auto mode : {CollectionMode::metadataOnly, CollectionMode::withBodies}) {
        EXPECT_EQ(collectionModeFromString(toString(mode)), mode);
        const json encoded = mode;
        EXPECT_EQ(encoded, std::string(toString(mode)));
        EXPECT_EQ(encoded.get<CollectionMode>(), mode);
        const nlohmann::ordered_json ordered = mode;
        EXPECT_EQ(ordered, std::string(toString(mode)));
        EXPECT_EQ(ordered.get<CollectionMode>(), mode);
    }
    EXPECT_EQ(toString(CollectionMode::metadataOnly), "metadataOnly");
    EXPECT_EQ(toString(CollectionMode::withBodies), "withBodies");
    for (const char* text : {"", "MetadataOnly", "withbodies", " withBodies", "bodies"}) {
        EXPECT_EQ(collectionModeFromString(text), std::nullopt) << text;
        EXPECT_THROW(json(text).get<CollectionMode>(), DecodingError) << text;
    }
    EXPECT_THROW(json(0).get<CollectionMode>(), DecodingError);
    EXPECT_THROW(json(nullptr).get<CollectionMode>(), DecodingError);
}

TEST(ThreadScopeTest, ConvertsToAndFromItsExactStrings) {
    for (const auto scope : {ThreadScope::knownContactsOnly, ThreadScope::allThreads}) {
        EXPECT_EQ(threadScopeFromString(toString(scope)), scope);
        const json encoded = scope;
        EXPECT_EQ(encoded, std::string(toString(scope)));
        EXPECT_EQ(encoded.get<ThreadScope>(), scope);
        const nlohmann::ordered_json ordered = scope;
        EXPECT_EQ(ordered, std::string(toString(scope)));
        EXPECT_EQ(ordered.get<ThreadScope>(), scope);
    }
    EXPECT_EQ(toString(ThreadScope::knownContactsOnly), "knownContactsOnly");
    EXPECT_EQ(toString(ThreadScope::allThreads), "allThreads");
    for (const char* text : {"", "ALLTHREADS", "allthreads", "allThreads\n", "known"}) {
        EXPECT_EQ(threadScopeFromString(text), std::nullopt) << text;
        EXPECT_THROW(json(text).get<ThreadScope>(), DecodingError) << text;
    }
    EXPECT_THROW(json(1).get<ThreadScope>(), DecodingError);
    EXPECT_THROW(json::array().get<ThreadScope>(), DecodingError);
}

// --- CollectionPreferences ---------------------------------------------------------------------

const std::string modeKey(CollectionPreferences::modeKey);
const std::string scopeKey(CollectionPreferences::scopeKey);

TEST(CollectionPreferencesTest, NothingStoredReadsAsTheDefaults) {
    InMemoryDefaults defaults;
    const CollectionPreferences preferences(defaults);
    EXPECT_EQ(preferences.mode(), CollectionMode::withBodies);
    EXPECT_EQ(preferences.scope(), ThreadScope::knownContactsOnly);
    EXPECT_FALSE(defaults.contains(modeKey));
    EXPECT_FALSE(defaults.contains(scopeKey));
}

TEST(CollectionPreferencesTest, WritesTheStringValueUnderItsKeyOnly) {
    InMemoryDefaults defaults;
    CollectionPreferences preferences(defaults);

    preferences.setMode(CollectionMode::metadataOnly);
    ASSERT_NE(defaults.find(modeKey), nullptr);
    EXPECT_EQ(*defaults.find(modeKey), InMemoryDefaults::Value{std::string("metadataOnly")});
    EXPECT_FALSE(defaults.contains(scopeKey));
    EXPECT_EQ(preferences.mode(), CollectionMode::metadataOnly);

    preferences.setScope(ThreadScope::allThreads);
    EXPECT_EQ(*defaults.find(scopeKey), InMemoryDefaults::Value{std::string("allThreads")});
    EXPECT_EQ(preferences.scope(), ThreadScope::allThreads);

    preferences.setMode(CollectionMode::withBodies);
    preferences.setScope(ThreadScope::knownContactsOnly);
    EXPECT_EQ(defaults.string(modeKey), "withBodies");
    EXPECT_EQ(defaults.string(scopeKey), "knownContactsOnly");
}

TEST(CollectionPreferencesTest, ReadsEveryAccessFromTheStore) {
    InMemoryDefaults defaults;
    const CollectionPreferences preferences(defaults);
    defaults.setString(scopeKey, "allThreads");
    EXPECT_EQ(preferences.scope(), ThreadScope::allThreads);
    defaults.remove(scopeKey);
    EXPECT_EQ(preferences.scope(), ThreadScope::knownContactsOnly);
}

TEST(CollectionPreferencesTest, UnknownOrMistypedValuesReadAsTheDefaultAndStay) {
    InMemoryDefaults defaults;
    const CollectionPreferences preferences(defaults);

    defaults.setString(scopeKey, "ALLTHREADS");
    defaults.setString(modeKey, "MetadataOnly");
    EXPECT_EQ(preferences.scope(), ThreadScope::knownContactsOnly);
    EXPECT_EQ(preferences.mode(), CollectionMode::withBodies);
    EXPECT_EQ(defaults.string(scopeKey), "ALLTHREADS");
    EXPECT_EQ(defaults.string(modeKey), "MetadataOnly");

    defaults.setInteger(scopeKey, 1);
    defaults.setBoolean(modeKey, false);
    EXPECT_EQ(preferences.scope(), ThreadScope::knownContactsOnly);
    EXPECT_EQ(preferences.mode(), CollectionMode::withBodies);
    EXPECT_EQ(defaults.integer(scopeKey), 1);
    EXPECT_EQ(defaults.boolean(modeKey), false);
}

} // namespace
} // namespace tern
