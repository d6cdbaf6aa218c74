#include "core/messages/AppleEpoch.h"
#include "core/messages/MessagesCollector.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/sqlite/SQLiteError.h"
#include "tests/support/KeyedArchiveBlob.h"
#include "tests/support/MessagesDatabaseBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TypedStreamBlob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace tern {
namespace {

using testing::MessagesDatabaseBuilder;
using Message = MessagesDatabaseBuilder::Message;

constexpr std::int64_t maxRowID = std::numeric_limits<std::int64_t>::max();
// 2023-03-08T20:26:40Z in Messages nanoseconds.
constexpr std::int64_t aDate = 700000000000000000;

MessagesCollector::Options allThreads(CollectionMode mode = CollectionMode::withBodies,
                                      int batchLimit = 500) {
    return {.mode = mode,
            .scope = ThreadScope::allThreads,
            .batchLimit = batchLimit,
            .knownHandleHints = {}};
}

MessagesCollector::Options knownContacts(std::unordered_set<std::string> hints) {
    return {.mode = CollectionMode::withBodies,
            .scope = ThreadScope::knownContactsOnly,
            .batchLimit = 500,
            .knownHandleHints = std::move(hints)};
}

void expectInvariant(const MessagesCollector::Batch& batch) {
    EXPECT_EQ(batch.scanned, static_cast<std::int64_t>(batch.records.size()) +
                                 batch.skippedOutOfScope + batch.skippedNotUserContent);
    EXPECT_LE(batch.skippedUndecodable, static_cast<std::int64_t>(batch.records.size()));
}

// A database file in a temporary directory, filled through the builder, then opened read-only.
class CollectorTest : public ::testing::Test {
protected:
    MessagesDatabaseBuilder& builder(const MessagesDatabaseBuilder::Schema& schema = {}) {
        if (!m_builder) {
            m_builder = std::make_unique<MessagesDatabaseBuilder>(m_dir / "chat.db", schema);
        }
        return *m_builder;
    }

    MessagesCollector& open() {
        builder().close();
        m_db = std::make_unique<SQLiteDatabase>((m_dir / "chat.db").string());
        m_collector = std::make_unique<MessagesCollector>(*m_db);
        return *m_collector;
    }

    testing::TemporaryDirectory m_dir;
    std::unique_ptr<MessagesDatabaseBuilder> m_builder;
    std::unique_ptr<SQLiteDatabase> m_db;
    std::unique_ptr<MessagesCollector> m_collector;
};

TEST_F(CollectorTest, TypicalMessageBecomesAFullRecord) {
    auto& db = builder();
    const auto alice = db.addHandle("+1 (555) 010-0101");
    const auto bob = db.addHandle("bob@example.com");
    const auto chat = db.addChat("chat-guid-1", 43, {bob, alice, bob});
    const auto rowID = db.addMessage({.guid = std::string("msg-1"),
                                      .text = std::string("hello"),
                                      .handleID = alice,
                                      .date = aDate,
                                      .service = std::string("iMessage"),
                                      .hasAttachments = true,
                                      .chatIDs = {chat}});

    const auto batch = open().collect(0, allThreads());
    ASSERT_EQ(batch.records.size(), 1U);
    const MessageRecord expected{
        .guid = "msg-1",
        .rowID = rowID,
        .chatGUID = "chat-guid-1",
        .participants = {"+1 (555) 010-0101", "bob@example.com"},
        .participantNames = {},
        .participantEmails = {},
        .senderHandle = "+1 (555) 010-0101",
        .isFromMe = false,
        .service = "iMessage",
        .sentAt = *AppleEpoch::date(aDate),
        .isGroupThread = true,
        .hasAttachments = true,
        .associatedMessageType = 0,
        .body = "hello",
        .bodyUnavailable = false,
    };
    EXPECT_EQ(batch.records[0], expected);
    EXPECT_EQ(batch.highWatermark, rowID);
    EXPECT_EQ(batch.lowWatermark, rowID);
    EXPECT_FALSE(batch.hasMore);
    expectInvariant(batch);
}

TEST_F(CollectorTest, ChatInfoMembersAreSortedAndUnique) {
    auto& db = builder();
    const auto z = db.addHandle("zed@example.com");
    const auto a = db.addHandle("amy@example.com");
    const auto a2 = db.addHandle("amy@example.com", "SMS");
    const auto nullHandle = db.addNullHandle();
    db.addChat("g", 0, {z, a, a2, nullHandle});
    db.addChat(std::nullopt, 45, {});
    auto& collector = open();
    const auto& chats = collector.chats();
    ASSERT_EQ(chats.size(), 2U);
    EXPECT_EQ(chats.at(1),
              (MessagesCollector::ChatInfo{"g", {"amy@example.com", "zed@example.com"}, 0}));
    EXPECT_EQ(chats.at(2), (MessagesCollector::ChatInfo{std::nullopt, {}, 45}));
}

// Conversations are looked up through a table indexed by row id where the ids are small; far,
// negative and zero ids, and ids of no conversation, must come out as the map has them.
TEST_F(CollectorTest, ConversationsAreFoundWhateverTheirRowIDs) {
    auto& db = builder();
    const auto alice = db.addHandle("+15550100101");
    const auto near = db.addChat("near", 45, {alice});
    db.execute("INSERT INTO chat (ROWID, guid, style) VALUES (9000000000, 'far', 43)");
    db.execute("INSERT INTO chat (ROWID, guid, style) VALUES (-4, 'negative', 45)");
    db.execute("INSERT INTO chat (ROWID, guid, style) VALUES (0, 'zero', 45)");
    const std::vector<std::int64_t> chatIDs = {near, 9000000000, -4, 0, 77};
    for (const std::int64_t chatID : chatIDs) {
        db.addMessage({.text = std::string("text"), .handleID = alice, .chatIDs = {chatID}});
    }
    const auto batch = open().collect(0, allThreads());
    ASSERT_EQ(batch.records.size(), chatIDs.size());
    const std::vector<std::optional<std::string>> expected = {"near", "far", "negative", "zero",
                                                              std::nullopt};
    for (std::size_t index = 0; index < chatIDs.size(); ++index) {
        EXPECT_EQ(batch.records[index].chatGUID, expected[index]) << chatIDs[index];
    }
    EXPECT_TRUE(batch.records[1].isGroupThread);
    EXPECT_FALSE(batch.records[0].isGroupThread);
}

struct SchemaCase {
    const char* name;
    MessagesDatabaseBuilder::Schema schema;
    const char* detail;
};

void PrintTo(const SchemaCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class CollectorSchemaTest : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(CollectorSchemaTest, MissingEssentialsFailConstruction) {
    testing::TemporaryDirectory dir;
    MessagesDatabaseBuilder(dir / "chat.db", GetParam().schema).close();
    const SQLiteDatabase db((dir / "chat.db").string());
    try {
        MessagesCollector collector(db);
        FAIL() << "accepted a database without " << GetParam().detail;
    } catch (const MessagesCollector::CollectorError& error) {
        EXPECT_EQ(error.detail(), GetParam().detail);
        EXPECT_EQ(error.description(),
                  std::string("chat.db schema unexpected: ") + GetParam().detail +
                      " not found. Messages may have changed its schema \u2014 collection is "
                      "paused rather than silently returning nothing.");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, CollectorSchemaTest,
    ::testing::Values(
        SchemaCase{
            "NoMessageNoHandle", {.messageTable = false, .handleTable = false}, "table `message`"},
        SchemaCase{"NoHandle", {.handleTable = false}, "table `handle`"},
        SchemaCase{"NoGuid", {.omittedMessageColumns = {"guid", "date"}}, "column `message.guid`"},
        SchemaCase{
            "NoDate", {.omittedMessageColumns = {"date", "is_from_me"}}, "column `message.date`"},
        SchemaCase{"NoIsFromMe",
                   {.omittedMessageColumns = {"is_from_me"}},
                   "column `message.is_from_me`"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct BrokenScanCase {
    const char* name;
    MessagesDatabaseBuilder::Schema schema;
};

void PrintTo(const BrokenScanCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class CollectorBrokenScanTest : public ::testing::TestWithParam<BrokenScanCase> {};

// These pass the schema check but the batch statement cannot be prepared: the scan must fail
// loudly rather than return an empty batch.
TEST_P(CollectorBrokenScanTest, ScanFailsWithPrepareError) {
    testing::TemporaryDirectory dir;
    MessagesDatabaseBuilder(dir / "chat.db", GetParam().schema).close();
    const SQLiteDatabase db((dir / "chat.db").string());
    MessagesCollector collector(db);
    try {
        collector.collect(0, allThreads());
        FAIL() << "scan succeeded";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.kind(), SQLiteError::Kind::prepare);
        EXPECT_NE(error.description().find("\u2014 SELECT m.ROWID"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, CollectorBrokenScanTest,
    ::testing::Values(BrokenScanCase{"NoChatMessageJoin", {.chatMessageJoin = false}},
                      BrokenScanCase{"NoText", {.omittedMessageColumns = {"text"}}},
                      BrokenScanCase{"NoHandleID", {.omittedMessageColumns = {"handle_id"}}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CollectorTest, OptionalColumnsMissingReadAsDefaults) {
    auto& db =
        builder({.omittedMessageColumns = {"attributedBody", "associated_message_type", "item_type",
                                           "service", "cache_has_attachments"}});
    const auto h = db.addHandle("5550100101");
    db.addMessage({.text = std::string("x"), .handleID = h});
    db.addMessage({.text = std::nullopt, .handleID = h});
    const auto batch = open().collect(0, allThreads());
    ASSERT_EQ(batch.records.size(), 2U);
    EXPECT_EQ(batch.records[0].service, std::nullopt);
    EXPECT_FALSE(batch.records[0].hasAttachments);
    EXPECT_EQ(batch.records[0].associatedMessageType, 0);
    EXPECT_EQ(batch.records[1].body, std::nullopt);
    EXPECT_FALSE(batch.records[1].bodyUnavailable);
}

struct MissingChatTablesCase {
    const char* name;
    MessagesDatabaseBuilder::Schema schema;
};

void PrintTo(const MissingChatTablesCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class CollectorWithoutChatsTest : public ::testing::TestWithParam<MissingChatTablesCase> {};

TEST_P(CollectorWithoutChatsTest, RecordsFallBackToTheRowHandle) {
    testing::TemporaryDirectory dir;
    std::int64_t known = 0;
    {
        MessagesDatabaseBuilder db(dir / "chat.db", GetParam().schema);
        known = db.addHandle("+1 555 010 0199");
        const auto other = db.addHandle("5550100188");
        db.addMessage({.text = std::string("a"), .handleID = known});
        db.addMessage({.text = std::string("b"), .handleID = other});
        db.addMessage({.text = std::string("c"), .handleID = 0, .isFromMe = true});
        for (const std::int64_t message : {1, 2, 3}) {
            db.joinChatMessage(1, message);
        }
    }
    const SQLiteDatabase sqlite((dir / "chat.db").string());
    MessagesCollector collector(sqlite);

    const auto all = collector.collect(0, allThreads());
    ASSERT_EQ(all.records.size(), 3U);
    EXPECT_EQ(all.records[0].participants, std::vector<std::string>{"+1 555 010 0199"});
    EXPECT_EQ(all.records[0].chatGUID, std::nullopt);
    EXPECT_FALSE(all.records[0].isGroupThread);
    EXPECT_TRUE(all.records[2].participants.empty());

    const auto scoped = collector.collect(0, knownContacts({"5550100199"}));
    ASSERT_EQ(scoped.records.size(), 1U);
    EXPECT_EQ(scoped.records[0].body, "a");
    EXPECT_EQ(scoped.skippedOutOfScope, 2) << "an empty participant list is never in scope";
    expectInvariant(scoped);
}

INSTANTIATE_TEST_SUITE_P(Schemas, CollectorWithoutChatsTest,
                         ::testing::Values(MissingChatTablesCase{"NoChat", {.chatTable = false}},
                                           MissingChatTablesCase{"NoChatHandleJoin",
                                                                 {.chatHandleJoin = false}}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CollectorTest, BatchLimitAndHasMore) {
    auto& db = builder();
    const auto h = db.addHandle("5550100101");
    for (int i = 0; i < 6; ++i) {
        db.addMessage({.text = std::string("m"), .handleID = h});
    }
    auto& collector = open();

    const auto exact = collector.collect(0, allThreads(CollectionMode::withBodies, 6));
    EXPECT_EQ(exact.scanned, 6);
    EXPECT_FALSE(exact.hasMore);

    const auto oneShort = collector.collect(0, allThreads(CollectionMode::withBodies, 5));
    EXPECT_EQ(oneShort.scanned, 5);
    EXPECT_EQ(oneShort.records.size(), 5U);
    EXPECT_EQ(oneShort.highWatermark, 5);
    EXPECT_TRUE(oneShort.hasMore);

    const auto backward =
        collector.collectBackfill(maxRowID, allThreads(CollectionMode::withBodies, 5));
    EXPECT_EQ(backward.records.front().rowID, 6);
    EXPECT_EQ(backward.lowWatermark, 2);
    EXPECT_TRUE(backward.hasMore);
}

TEST_F(CollectorTest, WatermarksFollowTheRowsProcessed) {
    auto& db = builder();
    const auto h = db.addHandle("5550100101");
    for (const std::int64_t rowID : {7, 9, 11, 12, 15}) {
        db.addMessage({.rowID = rowID, .text = std::string("m"), .handleID = h});
    }
    auto& collector = open();

    const auto up = collector.collect(10, allThreads());
    EXPECT_EQ(up.highWatermark, 15);
    EXPECT_EQ(up.lowWatermark, 11);
    const auto down = collector.collectBackfill(10, allThreads());
    EXPECT_EQ(down.highWatermark, 9);
    EXPECT_EQ(down.lowWatermark, 7);
    EXPECT_EQ(down.records.front().rowID, 9) << "backfill runs in descending order";

    for (const auto& empty :
         {collector.collect(15, allThreads()), collector.collectBackfill(7, allThreads())}) {
        EXPECT_EQ(empty.scanned, 0);
        EXPECT_EQ(empty.highWatermark, empty.lowWatermark);
        EXPECT_FALSE(empty.hasMore);
    }
    EXPECT_EQ(collector.collect(15, allThreads()).highWatermark, 15);
    EXPECT_EQ(collector.collectBackfill(7, allThreads()).lowWatermark, 7);
}

TEST_F(CollectorTest, NonUserRowsAreSkippedButPassed) {
    auto& db = builder();
    const auto h = db.addHandle("5550100101");
    db.addMessage({.text = std::string("group renamed"), .handleID = h, .itemType = 2});
    db.addMessage({.guid = std::nullopt, .text = std::string("no guid"), .handleID = h});
    db.addMessage({.text = std::string("no date"), .handleID = h, .date = 0});
    db.addMessage({.text = std::string("negative date"), .handleID = h, .date = -5});
    db.addMessage({.text = std::string("Loved \u201Chi\u201D"),
                   .handleID = h,
                   .associatedMessageType = 2000});
    const auto batch = open().collect(0, allThreads());
    EXPECT_EQ(batch.scanned, 5);
    EXPECT_EQ(batch.skippedNotUserContent, 4);
    ASSERT_EQ(batch.records.size(), 1U);
    EXPECT_EQ(batch.records[0].associatedMessageType, 2000);
    EXPECT_EQ(batch.highWatermark, 5) << "skipped rows are never read again";
    expectInvariant(batch);
}

TEST_F(CollectorTest, BodiesByMode) {
    auto& db = builder();
    const auto h = db.addHandle("5550100101");
    db.addMessage({.text = std::string("plain"),
                   .attributedBody = testing::typedStreamBlob("blob"),
                   .handleID = h});
    db.addMessage({.text = std::string(""),
                   .attributedBody = testing::typedStreamBlob("decoded"),
                   .handleID = h});
    db.addMessage(
        {.text = std::nullopt, .attributedBody = Bytes{0x01, 0x02, 0x03, 0x04}, .handleID = h});
    db.addMessage({.text = std::nullopt, .attributedBody = std::nullopt, .handleID = h});
    db.addMessage({.text = std::nullopt, .attributedBody = Bytes{}, .handleID = h});
    auto& collector = open();

    const auto withBodies = collector.collect(0, allThreads(CollectionMode::withBodies));
    ASSERT_EQ(withBodies.records.size(), 5U);
    EXPECT_EQ(withBodies.records[0].body, "plain");
    EXPECT_EQ(withBodies.records[1].body, "decoded");
    EXPECT_EQ(withBodies.records[2].body, std::nullopt);
    EXPECT_TRUE(withBodies.records[2].bodyUnavailable);
    EXPECT_EQ(withBodies.records[3].body, std::nullopt);
    EXPECT_FALSE(withBodies.records[3].bodyUnavailable);
    EXPECT_FALSE(withBodies.records[4].bodyUnavailable) << "an empty blob is no blob";
    EXPECT_EQ(withBodies.skippedUndecodable, 1);
    expectInvariant(withBodies);

    const auto metadata = collector.collect(0, allThreads(CollectionMode::metadataOnly));
    ASSERT_EQ(metadata.records.size(), 5U);
    for (const auto& record : metadata.records) {
        EXPECT_EQ(record.body, std::nullopt);
        EXPECT_FALSE(record.bodyUnavailable);
    }
    EXPECT_EQ(metadata.skippedUndecodable, 0);
}

// A body built to take the archive parser down (200,000 arrays deep) is one message without text;
// the messages around it are read as usual, scan after scan.
TEST_F(CollectorTest, ABodyBeyondTheDecodersBoundsIsUnavailable) {
    auto& db = builder();
    const auto h = db.addHandle("5550100101");
    db.addMessage({.text = std::nullopt,
                   .attributedBody = testing::keyedArchiveBlob("before"),
                   .handleID = h});
    db.addMessage({.text = std::nullopt,
                   .attributedBody = testing::nestedArrayArchive(200'000),
                   .handleID = h});
    db.addMessage(
        {.text = std::nullopt, .attributedBody = testing::typedStreamBlob("after"), .handleID = h});
    auto& collector = open();

    for (int scan = 0; scan < 2; ++scan) {
        const auto batch = collector.collect(0, allThreads(CollectionMode::withBodies));
        ASSERT_EQ(batch.records.size(), 3U);
        EXPECT_EQ(batch.records[0].body, "before");
        EXPECT_EQ(batch.records[1].body, std::nullopt);
        EXPECT_TRUE(batch.records[1].bodyUnavailable);
        EXPECT_EQ(batch.records[2].body, "after");
        EXPECT_EQ(batch.skippedUndecodable, 1);
    }
}

TEST_F(CollectorTest, SenderAndParticipants) {
    auto& db = builder();
    const auto alice = db.addHandle("alice@example.com");
    const auto bob = db.addHandle("5550100102");
    const auto carol = db.addHandle("5550100103");
    const auto emptyChat = db.addChat("empty", 45, {});
    const auto pair = db.addChat("pair", 0, {alice, bob});
    const auto trio = db.addChat("trio", 45, {alice, bob, carol});
    db.addMessage(
        {.text = std::string("1"), .handleID = alice, .isFromMe = true, .chatIDs = {emptyChat}});
    db.addMessage({.text = std::string("2"), .handleID = bob, .chatIDs = {pair}});
    db.addMessage({.text = std::string("3"), .handleID = carol, .chatIDs = {trio}});
    db.addMessage(
        {.text = std::string("4"), .handleID = 0, .isFromMe = true, .chatIDs = {emptyChat}});
    const auto batch = open().collect(0, allThreads());
    ASSERT_EQ(batch.records.size(), 4U);

    EXPECT_EQ(batch.records[0].senderHandle, std::nullopt) << "from me: no sender";
    EXPECT_EQ(batch.records[0].participants, std::vector<std::string>{"alice@example.com"});
    EXPECT_EQ(batch.records[0].chatGUID, "empty");

    EXPECT_EQ(batch.records[1].senderHandle, "5550100102");
    EXPECT_TRUE(batch.records[1].isGroupThread) << "style 0 with two members is a group";
    EXPECT_FALSE(batch.records[2].isGroupThread) << "style 45 is one-to-one whatever the members";
    EXPECT_EQ(batch.records[2].participants.size(), 3U);

    EXPECT_TRUE(batch.records[3].participants.empty());
    EXPECT_FALSE(batch.records[3].isGroupThread);
}

TEST_F(CollectorTest, MessageInTwoConversationsYieldsTwoRecords) {
    auto& db = builder();
    const auto alice = db.addHandle("alice@example.com");
    const auto bob = db.addHandle("bob@example.com");
    const auto c1 = db.addChat("c1", 45, {alice});
    const auto c2 = db.addChat("c2", 45, {bob});
    const auto rowID =
        db.addMessage({.guid = std::string("dup"), .text = std::string("x"), .chatIDs = {c1, c2}});
    const auto batch = open().collect(0, allThreads());
    ASSERT_EQ(batch.records.size(), 2U);
    EXPECT_EQ(batch.scanned, 2);
    std::set<std::optional<std::string>> chats;
    for (const auto& record : batch.records) {
        EXPECT_EQ(record.guid, "dup");
        EXPECT_EQ(record.rowID, rowID);
        chats.insert(record.chatGUID);
    }
    EXPECT_EQ(chats, (std::set<std::optional<std::string>>{"c1", "c2"}));
}

TEST_F(CollectorTest, KnownContactsScopeMatchesByKey) {
    auto& db = builder();
    const auto phone = db.addHandle("+1 (555) 010-0199");
    const auto email = db.addHandle("Friend@Example.COM ");
    const auto stranger = db.addHandle("5550100177");
    const auto shortCode = db.addHandle("55501");
    const auto withFriend = db.addChat("with-friend", 43, {stranger, email});
    db.addMessage({.text = std::string("phone"), .handleID = phone});
    db.addMessage({.text = std::string("group"), .handleID = stranger, .chatIDs = {withFriend}});
    db.addMessage({.text = std::string("stranger"), .handleID = stranger});
    db.addMessage({.text = std::string("short"), .handleID = shortCode});
    auto& collector = open();

    const auto batch =
        collector.collect(0, knownContacts({"5550100199", "friend@example.com", "55501"}));
    std::vector<std::string> bodies;
    for (const auto& record : batch.records) {
        bodies.push_back(*record.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"phone", "group"}));
    EXPECT_EQ(batch.skippedOutOfScope, 2) << "a number under seven digits has no key";
    expectInvariant(batch);

    EXPECT_EQ(collector.collect(0, knownContacts({})).records.size(), 0U);
}

TEST_F(CollectorTest, SinceFiltersBothDateEncodings) {
    auto& db = builder();
    const auto h = db.addHandle("5550100101");
    const Date now = *AppleEpoch::date(aDate);
    const auto secondsAgo = [&](std::int64_t seconds) {
        return AppleEpoch::rawSeconds(now - std::chrono::seconds(seconds));
    };
    const auto nanosecondsAgo = [&](std::int64_t seconds) {
        return AppleEpoch::rawNanoseconds(now - std::chrono::seconds(seconds));
    };
    db.addMessage(
        {.text = std::string("old-format recent"), .handleID = h, .date = secondsAgo(3600)});
    db.addMessage(
        {.text = std::string("old-format stale"), .handleID = h, .date = secondsAgo(3 * 86400)});
    db.addMessage({.text = std::string("recent"), .handleID = h, .date = nanosecondsAgo(60)});
    db.addMessage({.text = std::string("stale"), .handleID = h, .date = nanosecondsAgo(2 * 86400)});
    db.addMessage(
        {.text = std::string("event"), .handleID = h, .date = nanosecondsAgo(10), .itemType = 1});
    auto& collector = open();

    auto options = allThreads();
    options.since = now - std::chrono::hours(24);
    const auto batch = collector.collect(0, options);
    std::vector<std::string> bodies;
    for (const auto& record : batch.records) {
        bodies.push_back(*record.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"old-format recent", "recent"}));
    EXPECT_EQ(collector.countMessages(now - std::chrono::hours(24)), 2);
    EXPECT_EQ(collector.countMessages(now - std::chrono::hours(24 * 4)), 4);
}

TEST_F(CollectorTest, CountWithoutItemTypeColumnCountsEveryRow) {
    auto& db = builder({.omittedMessageColumns = {"item_type"}});
    db.addMessage({.text = std::string("a")});
    db.addMessage({.text = std::string("b")});
    EXPECT_EQ(open().countMessages(*AppleEpoch::date(aDate) - std::chrono::hours(1)), 2);
}

// A walk over a database in which many messages belong to several conversations, with every
// batch size: each row of each message is processed exactly once, nothing is lost at a batch
// boundary, and the walk ends.
class CollectorWalkTest : public CollectorTest {
protected:
    void SetUp() override {
        auto& db = builder();
        std::mt19937_64 random(20261218);
        std::vector<std::int64_t> chats;
        for (int c = 0; c < 6; ++c) {
            const auto h = db.addHandle("55501001" + std::to_string(10 + c));
            chats.push_back(db.addChat("chat-" + std::to_string(c), 45, {h}));
        }
        for (int m = 0; m < 60; ++m) {
            Message message{.text = std::string("m")};
            // Mostly one conversation, some two or three, one message in all six.
            const std::size_t joined = m == 31 ? 6 : 1 + (random() % 7 == 0 ? 1 + random() % 2 : 0);
            for (std::size_t j = 0; j < joined; ++j) {
                message.chatIDs.push_back(chats[(static_cast<std::size_t>(m) + j) % chats.size()]);
            }
            if (m % 9 == 5) {
                message.itemType = 3;
            }
            m_expectedRows += static_cast<std::int64_t>(joined);
            db.addMessage(message);
        }
        open();
    }

    std::int64_t m_expectedRows = 0;
};

TEST_F(CollectorWalkTest, EveryRowOnceForEveryBatchSizeAndDirection) {
    for (const bool ascending : {true, false}) {
        for (int limit = 1; limit <= 9; ++limit) {
            SCOPED_TRACE(::testing::Message()
                         << "limit " << limit << (ascending ? " up" : " down"));
            std::set<std::pair<std::int64_t, std::string>> seen;
            std::int64_t cursor = ascending ? 0 : maxRowID;
            std::int64_t scanned = 0;
            int batches = 0;
            for (bool more = true; more; ++batches) {
                ASSERT_LT(batches, 200) << "the walk does not end";
                const auto options = allThreads(CollectionMode::withBodies, limit);
                const auto batch = ascending ? m_collector->collect(cursor, options)
                                             : m_collector->collectBackfill(cursor, options);
                expectInvariant(batch);
                for (const auto& record : batch.records) {
                    EXPECT_TRUE(seen.emplace(record.rowID, *record.chatGUID).second)
                        << "row " << record.rowID << " came twice";
                    EXPECT_TRUE(ascending ? record.rowID > cursor : record.rowID < cursor);
                }
                scanned += batch.scanned;
                more = batch.hasMore;
                const auto next = ascending ? batch.highWatermark : batch.lowWatermark;
                if (more) {
                    EXPECT_NE(next, cursor) << "the cursor did not move";
                }
                cursor = next;
            }
            EXPECT_EQ(scanned, m_expectedRows);
            const auto rest = ascending ? m_collector->collect(cursor, allThreads())
                                        : m_collector->collectBackfill(cursor, allThreads());
            EXPECT_EQ(rest.scanned, 0) << "rows left behind the final cursor";
        }
    }
}

TEST_F(CollectorWalkTest, ABatchEndsOnlyBetweenMessages) {
    // Row 32 (the message in six conversations) is larger than a batch of four rows: it comes
    // whole, in a batch of its own.
    const auto batch = m_collector->collect(31, allThreads(CollectionMode::withBodies, 4));
    ASSERT_GE(batch.records.size(), 6U);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(batch.records[i].rowID, 32);
    }
    EXPECT_EQ(batch.scanned, 6);
    EXPECT_EQ(batch.highWatermark, 32);
    EXPECT_TRUE(batch.hasMore);
}

// A damaged page can hold a row id that is out of place, which SQLite hands over without
// noticing. Rows 1..10 in one leaf page, one cell's row id rewritten in the file.
struct OutOfOrderCase {
    const char* name;
    bool ascending;
    std::int64_t damagedRow;
    std::int64_t readsAs;
};

class CollectorOutOfOrderTest : public ::testing::TestWithParam<OutOfOrderCase> {};

// Rewrites the one-byte row id of a cell in the table's root leaf page.
void rewriteRowID(const std::filesystem::path& file, std::int64_t from, std::int64_t to) {
    std::int64_t root = 0;
    std::int64_t pageSize = 0;
    {
        const SQLiteDatabase db(file.string());
        db.query("SELECT rootpage FROM sqlite_master WHERE name = 'message'", {},
                 [&](const SQLiteDatabase::Row& row) { root = row.integer(0); });
        db.query("PRAGMA page_size", {},
                 [&](const SQLiteDatabase::Row& row) { pageSize = row.integer(0); });
    }
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<unsigned char> page(static_cast<std::size_t>(pageSize));
    const auto start = static_cast<std::streamoff>((root - 1) * pageSize);
    stream.seekg(start);
    stream.read(reinterpret_cast<char*>(page.data()), pageSize);
    ASSERT_EQ(page[0], 0x0D) << "the table does not fit one leaf page";
    const int cells = page[3] << 8 | page[4];
    for (int cell = 0; cell < cells; ++cell) {
        const auto at = static_cast<std::size_t>(page[8 + 2 * cell] << 8 | page[9 + 2 * cell]);
        // A payload shorter than 128 bytes and a row id below 128 take one byte each.
        ASSERT_LT(page[at], 0x80);
        if (page[at + 1] == from) {
            stream.seekp(start + static_cast<std::streamoff>(at + 1));
            stream.put(static_cast<char>(to));
            return;
        }
    }
    FAIL() << "no cell for row " << from;
}

TEST_P(CollectorOutOfOrderTest, TheBatchFailsInsteadOfSkippingRows) {
    const OutOfOrderCase& c = GetParam();
    testing::TemporaryDirectory dir;
    {
        MessagesDatabaseBuilder db(dir / "chat.db");
        const auto h = db.addHandle("5550100111");
        const auto chat = db.addChat("chat-1", 45, {h});
        for (int m = 0; m < 10; ++m) {
            db.addMessage(Message{.text = std::string("m"), .handleID = h, .chatIDs = {chat}});
        }
    }
    rewriteRowID(dir / "chat.db", c.damagedRow, c.readsAs);

    const SQLiteDatabase db((dir / "chat.db").string());
    MessagesCollector collector(db);
    std::int64_t cursor = c.ascending ? 0 : maxRowID;
    std::set<std::int64_t> seen;
    try {
        for (int batches = 0; batches < 20; ++batches) {
            const auto options = allThreads(CollectionMode::withBodies, 3);
            const auto batch = c.ascending ? collector.collect(cursor, options)
                                           : collector.collectBackfill(cursor, options);
            for (const auto& record : batch.records) {
                seen.insert(record.rowID);
            }
            cursor = c.ascending ? batch.highWatermark : batch.lowWatermark;
            if (!batch.hasMore) {
                break;
            }
        }
        FAIL() << "the walk ended at " << cursor << " after reading " << seen.size() << " rows";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.kind(), SQLiteError::Kind::step);
        EXPECT_EQ(error.description(),
                  "sqlite step failed: database disk image is malformed (message row ids out "
                  "of order)");
    }
}

INSTANTIATE_TEST_SUITE_P(DamagedRowIDs, CollectorOutOfOrderTest,
                         // Each damage, unnoticed, would end the walk with rows between the damaged
                         // one and its neighbours never read.
                         ::testing::Values(OutOfOrderCase{"DownwardsRowEightReadsTwo", false, 8, 2},
                                           OutOfOrderCase{"DownwardsRowNineReadsOne", false, 9, 1},
                                           OutOfOrderCase{"UpwardsRowThreeReadsNine", true, 3, 9},
                                           OutOfOrderCase{"UpwardsRowTwoReadsTen", true, 2, 10}),
                         [](const ::testing::TestParamInfo<OutOfOrderCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

} // namespace
} // namespace tern
