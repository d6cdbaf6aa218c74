#include "VuvoVuvad/collection/CollectorService.h"
#include "devserver/DevServer.h"
#include "tests/app/collection/CollectorServiceFixture.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/support/TypedStreamBlob.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <stop_token>

namespace vuvo::testing {
namespace {

using devserver::DevServer;
using nlohmann::json;
using Write = RecordingDefaults::Write;
using Mode = tern::CollectionMode;
using Scope = tern::ThreadScope;

const std::string watermarkKey = WatermarkStore::highKey;
const std::string cursorKey = WatermarkStore::backfillKey;
const std::string doneKey = WatermarkStore::backfillDoneKey;

const QString scanDone1200 = QStringLiteral(
    "scan done: examined 1200, sent 1200, skipped 0 out of scope, backfill complete, watermark "
    "1200");

QString accepted(int count) {
    return QStringLiteral("batch accepted: %1 messages, 0 contacts touched, %1 with unknown "
                          "counterparties")
        .arg(count);
}

class ScanTest : public CollectorServiceTest {
protected:
    // One conversation with one other person and `count` messages from them.
    std::int64_t addConversationWithMessages(int count, int recentCount = 0) {
        const std::int64_t handle = addHandle("+15550100001");
        return addMessages(addChat({handle}), handle, count, recentCount);
    }
};

TEST_F(ScanTest, FirstScanWalksTheHistoryInBatchesAndThenFollowsForwardFromTheSeed) {
    addConversationWithMessages(1200, 5);
    QSignalSpy scanning(&service(), &CollectorService::isScanningChanged);
    QSignalSpy scanned(&service(), &CollectorService::hasScannedChanged);

    const auto summary = scan();

    ASSERT_TRUE(summary);
    const std::vector<Upload> sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    const std::vector<std::pair<std::int64_t, std::size_t>> expected = {
        {1200, 500}, {700, 500}, {200, 200}};
    for (std::size_t index = 0; index < sent.size(); ++index) {
        EXPECT_EQ(sent[index].watermark, expected[index].first) << "batch " << index;
        EXPECT_EQ(sent[index].records.size(), expected[index].second) << "batch " << index;
        EXPECT_EQ(sent[index].rowIDs().front(), expected[index].first) << "newest first";
    }
    // A pause after the first and the second upload, none after the last batch.
    EXPECT_EQ(m_clock.sleepLog(), (std::vector<Clock::Duration>{seconds(10), seconds(10)}));
    // Seeded after the first batch, the cursor stored three times, then the forward batch that
    // found nothing stores the seed unchanged.
    EXPECT_EQ(m_defaults.cursorWrites(), (std::vector<Write>{{watermarkKey, "1200"},
                                                             {cursorKey, "701"},
                                                             {cursorKey, "201"},
                                                             {cursorKey, "1"},
                                                             {doneKey, "true"},
                                                             {watermarkKey, "1200"}}));

    EXPECT_EQ(summary->scanned, 1200);
    EXPECT_EQ(summary->collected, 1200);
    EXPECT_EQ(summary->uploaded, 1200);
    EXPECT_EQ(summary->skippedOutOfScope, 0);
    EXPECT_EQ(summary->watermark, 1200);
    EXPECT_EQ(summary->mode, Mode::withBodies);
    EXPECT_EQ(summary->error, std::nullopt);
    EXPECT_FALSE(summary->cardRequired);
    EXPECT_EQ(summary->startedAt, VirtualClock::defaultWallStart());
    EXPECT_EQ(summary->finishedAt, VirtualClock::defaultWallStart() + std::chrono::seconds(20));

    EXPECT_EQ(m_watermarks.messagesLast24hCount(), 5);
    EXPECT_EQ(m_watermarks.messagesLast24hAt(), VirtualClock::defaultWallStart());
    EXPECT_TRUE(service().hasScanned());
    EXPECT_EQ(scanned.count(), 1);
    EXPECT_EQ(scanning.count(), 2);
    EXPECT_FALSE(service().isScanning());
    ASSERT_EQ(service().history().size(), 1);
    EXPECT_EQ(service().history().front(), *summary);
    EXPECT_EQ(snapshotDirectories(), std::vector<std::string>{}) << "the copy is removed";
    EXPECT_EQ(server().storedRecords(m_account).size(), 1200u);

    EXPECT_EQ(logged(), (QStringList{QStringLiteral("scan starting (mode=withBodies, "
                                                    "scope=allThreads, known contacts=0)"),
                                     accepted(500), accepted(500), accepted(200), scanDone1200}));
    for (const auto& entry : loggedEntries()) {
        EXPECT_EQ(entry.level, LogLevel::info) << entry.message.toStdString();
    }
}

TEST_F(ScanTest, AScanAfterTheWalkSendsOnlyWhatArrivedAboveTheWatermark) {
    const std::int64_t handle = addHandle("+15550100001");
    const std::int64_t chat = addChat({handle});
    addMessages(chat, handle, 30);
    ASSERT_TRUE(scan());
    server().clearReceived();
    m_clock.clearSleepLog();
    m_defaults.clearWrites();
    addMessages(chat, handle, 3);

    const auto summary = scan();

    ASSERT_TRUE(summary);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rowIDs(), (std::vector<std::int64_t>{31, 32, 33})) << "oldest first";
    EXPECT_EQ(sent[0].watermark, 33);
    EXPECT_EQ(m_clock.sleepLog(), std::vector<Clock::Duration>{}) << "no pause going forward";
    EXPECT_EQ(m_defaults.cursorWrites(), (std::vector<Write>{{watermarkKey, "33"}}));
    EXPECT_EQ(summary->scanned, 3);
    EXPECT_EQ(summary->uploaded, 3);
    EXPECT_EQ(summary->watermark, 33);
}

TEST_F(ScanTest, AHistoryBatchWithNothingInScopeUploadsNothingAndDoesNotPause) {
    const std::int64_t known = addHandle("fake.known@example.com");
    const std::int64_t stranger = addHandle("+15550100002");
    addMessages(addChat({known}), known, 100);
    addMessages(addChat({stranger}), stranger, 500);

    const auto summary =
        scan(Mode::withBodies, Scope::knownContactsOnly, {"fake.known@example.com"});

    ASSERT_TRUE(summary);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].records.size(), 100u);
    EXPECT_EQ(sent[0].watermark, 100);
    EXPECT_EQ(m_clock.sleepLog(), std::vector<Clock::Duration>{});
    EXPECT_EQ(m_defaults.cursorWrites(), (std::vector<Write>{{watermarkKey, "600"},
                                                             {cursorKey, "101"},
                                                             {cursorKey, "1"},
                                                             {doneKey, "true"},
                                                             {watermarkKey, "600"}}));
    EXPECT_EQ(summary->scanned, 600);
    EXPECT_EQ(summary->skippedOutOfScope, 500);
    EXPECT_EQ(summary->collected, 100);
    EXPECT_EQ(summary->uploaded, 100);
    EXPECT_EQ(logged().filter(QStringLiteral("batch accepted")).size(), 1);
    EXPECT_EQ(logged().front(),
              QStringLiteral("scan starting (mode=withBodies, scope=knownContactsOnly, known "
                             "contacts=1)"));
}

TEST_F(ScanTest, AResumedWalkDoesNotLowerTheWatermark) {
    addConversationWithMessages(1300);
    m_watermarks.setWatermark(1200);
    m_watermarks.setBackfillCursor(701);
    m_defaults.clearWrites();

    const auto summary = scan();

    ASSERT_TRUE(summary);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].watermark, 700);
    EXPECT_EQ(sent[1].watermark, 200);
    EXPECT_EQ(sent[2].watermark, 1300) << "the forward phase picks up what came meanwhile";
    EXPECT_EQ(sent[2].rowIDs().front(), 1201);
    EXPECT_EQ(
        m_defaults.cursorWrites(),
        (std::vector<Write>{
            {cursorKey, "201"}, {cursorKey, "1"}, {doneKey, "true"}, {watermarkKey, "1300"}}));
    EXPECT_EQ(summary->uploaded, 800);
    EXPECT_EQ(summary->watermark, 1300);
}

TEST_F(ScanTest, AnUploadFailingFourTimesFailsTheScanAndLeavesTheCursors) {
    addConversationWithMessages(10);
    DevServer::Fault unavailable;
    unavailable.status = 503;
    server().injectFaults(ingestPath, unavailable, 4);

    const auto summary = scan();

    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->error, QStringLiteral("HTTP 503"));
    EXPECT_EQ(service().lastError(), QStringLiteral("HTTP 503"));
    EXPECT_FALSE(summary->cardRequired);
    EXPECT_EQ(summary->collected, 10) << "counted before the upload";
    EXPECT_EQ(summary->uploaded, 0);
    EXPECT_EQ(summary->watermark, 0);
    EXPECT_EQ(m_defaults.cursorWrites(), std::vector<Write>{});
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].body, sent[0].body) << "the same batch every time";
    EXPECT_EQ(m_clock.sleepLog(),
              (std::vector<Clock::Duration>{seconds(5), seconds(15), seconds(45)}));

    const auto entries = loggedEntries();
    ASSERT_EQ(entries.size(), 5u);
    for (int retry = 1; retry <= 3; ++retry) {
        EXPECT_EQ(entries[retry].level, LogLevel::notice);
        EXPECT_TRUE(entries[retry].message.startsWith(
            QStringLiteral("batch upload failed (HTTP 503); resending the same batch in ")));
    }
    EXPECT_EQ(entries[4], (MemoryLogSink::Entry{LogLevel::error, QStringLiteral("collector"),
                                                QStringLiteral("scan failed: HTTP 503")}));
    EXPECT_EQ(snapshotDirectories(), std::vector<std::string>{});
}

TEST_F(ScanTest, TheCardWallOnTheSecondForwardBatchStopsTheScanCleanly) {
    addConversationWithMessages(700);
    m_watermarks.setBackfillDone(true);
    service().recordAbort(QStringLiteral("An earlier failure."));
    m_defaults.clearWrites();
    server().injectFaults(ingestPath, DevServer::Fault{}, 1);
    DevServer::Fault walled;
    walled.status = 403;
    walled.body = R"({"ok":false,"error":"card_required: trial_expired","code":"card_required"})";
    server().injectFaults(ingestPath, walled, 1);

    const auto summary = scan();

    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->cardRequired);
    EXPECT_EQ(summary->error,
              QStringLiteral("Paused: the account needs a payment method on file."));
    EXPECT_EQ(summary->uploaded, 500);
    EXPECT_EQ(summary->collected, 700);
    EXPECT_EQ(summary->watermark, 500);
    EXPECT_EQ(m_watermarks.watermark(), 500);
    EXPECT_EQ(m_defaults.cursorWrites(), (std::vector<Write>{{watermarkKey, "500"}}));
    EXPECT_EQ(service().lastError(), std::nullopt) << "cleared at the start, not set by the wall";
    EXPECT_EQ(uploads().size(), 2u) << "a card-wall refusal is not retried";

    const auto entries = loggedEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(),
              (MemoryLogSink::Entry{
                  LogLevel::notice, QStringLiteral("collector"),
                  QStringLiteral("ingest refused with card_required after 500 sent; stopping. "
                                 "Unsent messages stay behind the watermark and go on resume.")}));
    EXPECT_EQ(logged().filter(QStringLiteral("scan done")).size(), 0);
}

TEST_F(ScanTest, StoppingDuringThePauseEndsTheWalkCleanly) {
    addConversationWithMessages(1200);
    m_clock.setAutoAdvance(false);
    std::stop_source stop;

    auto running = startScan(stop.get_token());
    waitUntil([this] { return m_clock.pendingSleeps() == 1; });
    stop.request_stop();
    const auto outcome = awaitOutcome(std::move(running));

    ASSERT_TRUE(outcome.value && *outcome.value);
    const ScanSummary& summary = **outcome.value;
    EXPECT_EQ(summary.error, std::nullopt);
    EXPECT_EQ(summary.uploaded, 500);
    EXPECT_EQ(summary.watermark, 1200);
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(m_watermarks.backfillCursor(), 701);
    EXPECT_FALSE(m_watermarks.backfillDone());
    EXPECT_EQ(service().lastError(), std::nullopt);
    EXPECT_EQ(logged().back(),
              QStringLiteral("scan done: examined 500, sent 500, skipped 0 out of scope, "
                             "backfill in progress, watermark 1200"));
}

TEST_F(ScanTest, StoppingDuringAnUploadFailsTheScanWithTheCancellation) {
    addConversationWithMessages(10);
    DevServer::Fault slow;
    slow.delay = std::chrono::seconds(3);
    server().injectFaults(ingestPath, slow, 1);
    std::stop_source stop;

    auto running = startScan(stop.get_token());
    waitUntil([] { return server().received(ingestPath).size() == 1; });
    stop.request_stop();
    const auto outcome = awaitOutcome(std::move(running));

    ASSERT_TRUE(outcome.value && *outcome.value);
    const ScanSummary& summary = **outcome.value;
    EXPECT_EQ(summary.error, QStringLiteral("The operation was cancelled."));
    EXPECT_EQ(service().lastError(), QStringLiteral("The operation was cancelled."));
    EXPECT_EQ(summary.uploaded, 0);
    EXPECT_EQ(m_defaults.cursorWrites(), std::vector<Write>{});
    EXPECT_EQ(m_clock.sleepLog(), std::vector<Clock::Duration>{}) << "a cancellation is final";
    EXPECT_EQ(logged().back(), QStringLiteral("scan failed: The operation was cancelled."));
    EXPECT_EQ(snapshotDirectories(), std::vector<std::string>{});
}

TEST_F(ScanTest, ASecondScanWhileTheFirstUploadsReturnsNothing) {
    addConversationWithMessages(10);
    DevServer::Fault slow;
    slow.delay = std::chrono::milliseconds(300);
    server().injectFaults(ingestPath, slow, 1);

    auto first = startScan();
    waitUntil([] { return server().received(ingestPath).size() == 1; });
    const auto second = awaitOutcome(startScan());
    EXPECT_TRUE(service().isScanning());
    const auto outcome = awaitOutcome(std::move(first));

    ASSERT_TRUE(second.value);
    EXPECT_EQ(*second.value, std::nullopt);
    ASSERT_TRUE(outcome.value && *outcome.value);
    EXPECT_EQ((*outcome.value)->uploaded, 10);
    EXPECT_EQ((*outcome.value)->error, std::nullopt);
    EXPECT_EQ(service().history().size(), 1);
    EXPECT_EQ(logged().filter(QStringLiteral("scan starting")).size(), 1);
}

TEST_F(ScanTest, RecordsAreEnrichedFromTheIdentityIndex) {
    const std::int64_t a = addHandle("+1 (555) 010-0101");
    const std::int64_t c = addHandle("+15550100103");
    const std::int64_t d = addHandle("+15550100104");
    const std::int64_t e = addHandle("Fake.E@Example.com");
    tern::testing::MessagesDatabaseBuilder::Message message;
    message.text = "fake text";
    // 1: the user writes to a group of A (in the index) and D (not in it).
    message.isFromMe = true;
    message.chatIDs = {addChat({a, d})};
    database().addMessage(message);
    // 2: C, whose identity has a name and no emails.
    message.isFromMe = false;
    message.handleID = c;
    message.chatIDs = {addChat({c})};
    database().addMessage(message);
    // 3: D, unknown to the address book.
    message.handleID = d;
    message.chatIDs = {addChat({d})};
    database().addMessage(message);
    // 4: E writes in a conversation whose recorded members are D alone.
    message.handleID = e;
    message.chatIDs = {addChat({d})};
    database().addMessage(message);

    const ContactBridge::IdentityIndex index = {
        {"5550100101",
         {std::string("Fake Person A"), {"fake.a@example.com", "fake.a2@example.com"}}},
        {"5550100103", {std::string("Fake Person C"), {}}},
        {"fake.e@example.com", {std::string("Fake Person E"), {"fake.e@example.com"}}},
        {"5550100199", {std::nullopt, {"fake.unused@example.com"}}},
    };
    const auto summary = scan(Mode::withBodies, Scope::allThreads, {}, index);

    ASSERT_TRUE(summary);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    std::map<std::int64_t, json> byRow;
    for (const json& record : sent[0].records) {
        byRow[record.at("rowID").get<std::int64_t>()] = record;
    }
    struct Expected {
        std::int64_t rowID;
        json names;
        json emails;
    };
    const std::vector<Expected> cases = {
        {1,
         {{"+1 (555) 010-0101", "Fake Person A"}},
         {{"+1 (555) 010-0101", {"fake.a@example.com", "fake.a2@example.com"}}}},
        {2, {{"+15550100103", "Fake Person C"}}, json::object()},
        {3, json::object(), json::object()},
        {4,
         {{"Fake.E@Example.com", "Fake Person E"}},
         {{"Fake.E@Example.com", {"fake.e@example.com"}}}},
    };
    for (const Expected& expected : cases) {
        ASSERT_TRUE(byRow.contains(expected.rowID));
        const json& record = byRow[expected.rowID];
        EXPECT_EQ(record.at("participantNames"), expected.names) << "row " << expected.rowID;
        EXPECT_EQ(record.at("participantEmails"), expected.emails) << "row " << expected.rowID;
    }
}

struct ModeCase {
    const char* name;
    Mode mode;
    bool textSent;
};

void PrintTo(const ModeCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class ModeTest : public ScanTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, OnlyTheBodiesModeSendsMessageText) {
    const std::int64_t handle = addHandle("+15550100001");
    const std::int64_t chat = addChat({handle});
    tern::testing::MessagesDatabaseBuilder::Message plain;
    plain.text = "fake plain words";
    plain.handleID = handle;
    plain.chatIDs = {chat};
    database().addMessage(plain);
    tern::testing::MessagesDatabaseBuilder::Message archived = plain;
    archived.text = std::nullopt;
    archived.attributedBody = tern::testing::typedStreamBlob("fake archived words");
    database().addMessage(archived);

    const auto summary = scan(GetParam().mode);

    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->mode, GetParam().mode);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].records.size(), 2u);
    const bool textSent = GetParam().textSent;
    for (const char* words : {"fake plain words", "fake archived words"}) {
        EXPECT_EQ(sent[0].body.find(words) != std::string::npos, textSent) << words;
    }
    for (const json& record : sent[0].records) {
        EXPECT_EQ(record.contains("body"), textSent);
        EXPECT_EQ(record.at("bodyUnavailable"), false);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{"metadataOnly", Mode::metadataOnly, false},
                                           ModeCase{"withBodies", Mode::withBodies, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A backend that refuses request bodies above a size with HTTP 413, as a proxy in front of it may.
struct OversizeCase {
    const char* name;
    // The text length of each message, oldest (row id 1) first.
    std::vector<std::size_t> textLengths;
    std::size_t bodyLimit;
    // Every ingest request in order: its row ids and its watermark.
    std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> requests;
    // Rows that reach the backend without their text.
    std::vector<std::int64_t> sentWithoutText;
    std::optional<QString> error;
};

void PrintTo(const OversizeCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class OversizeTest : public ScanTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTest, ABatchTooLargeForTheBackendGoesInHalvesAndATooLargeTextIsLeftOut) {
    const OversizeCase& current = GetParam();
    const std::int64_t handle = addHandle("+15550100001");
    const std::int64_t chat = addChat({handle});
    for (const std::size_t length : current.textLengths) {
        tern::testing::MessagesDatabaseBuilder::Message message;
        message.text = std::string(length, 'w');
        message.handleID = handle;
        message.chatIDs = {chat};
        database().addMessage(message);
    }
    server().injectFaults(
        ingestPath, DevServer::Fault{.status = 413, .minimumBodyBytes = current.bodyLimit}, 1000);

    const auto summary = scan();

    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->error, current.error);
    std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> requests;
    for (const Upload& upload : uploads()) {
        requests.emplace_back(upload.rowIDs(), upload.watermark);
    }
    EXPECT_EQ(requests, current.requests);
    EXPECT_EQ(m_clock.sleepLog(), std::vector<Clock::Duration>{}) << "413 is not retried";

    const auto stored = server().storedRecords(m_account);
    if (current.error) {
        EXPECT_EQ(summary->uploaded, 0);
        EXPECT_EQ(m_defaults.cursorWrites(), std::vector<Write>{});
        EXPECT_EQ(stored.size(), 0u);
        return;
    }
    const auto all = static_cast<std::int64_t>(current.textLengths.size());
    EXPECT_EQ(summary->uploaded, all);
    EXPECT_EQ(m_watermarks.watermark(), all);
    EXPECT_TRUE(m_watermarks.backfillDone());
    ASSERT_EQ(stored.size(), current.textLengths.size());
    std::vector<std::int64_t> withoutText;
    for (const json& record : stored) {
        const auto row = record.at("rowID").get<std::int64_t>();
        if (record.at("bodyUnavailable") == true) {
            EXPECT_FALSE(record.contains("body")) << "row " << row;
            withoutText.push_back(row);
        } else {
            EXPECT_EQ(record.at("body"), std::string(current.textLengths.at(row - 1), 'w'))
                << "row " << row;
        }
    }
    std::sort(withoutText.begin(), withoutText.end());
    EXPECT_EQ(withoutText, current.sentWithoutText);
    EXPECT_EQ(logged().filter(QStringLiteral("sending it without its text")).size(),
              qsizetype(current.sentWithoutText.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, OversizeTest,
    ::testing::Values(
        // The halves of a batch fit: every text arrives.
        OversizeCase{"HalvesFit",
                     {2000, 2000, 2000, 2000},
                     6000,
                     {{{4, 3, 2, 1}, 4}, {{4, 3}, 4}, {{2, 1}, 2}},
                     {},
                     std::nullopt},
        // One text alone is too large: halves down to it, then it goes without its text; the
        // half holding the batch's newest row carries the batch's watermark.
        OversizeCase{
            "OneTextTooLarge",
            {10, 10, 3000, 10, 10},
            2500,
            {{{5, 4, 3, 2, 1}, 5}, {{5, 4}, 5}, {{3, 2, 1}, 3}, {{3}, 3}, {{3}, 3}, {{2, 1}, 2}},
            {3},
            std::nullopt},
        // Too large even without text: the scan fails and the cursors stay.
        OversizeCase{"TooLargeEvenWithoutText",
                     {10, 10},
                     1,
                     {{{2, 1}, 2}, {{2}, 2}, {{2}, 2}},
                     {},
                     QStringLiteral("HTTP 413")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// What happens to the cursors when the database changes under them between two scans.
struct ReplacementCase {
    const char* name;
    // The message table is not AUTOINCREMENT: then its row ids are its only high-water mark.
    bool plainRowIDs;
    std::function<void(ScanTest&)> change;
    bool rewound;
    std::vector<std::int64_t> uploadWatermarks;
    std::int64_t watermark;
};

void PrintTo(const ReplacementCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class ReplacementTest : public ScanTest, public ::testing::WithParamInterface<ReplacementCase> {};

void createPlainMessageTable(tern::testing::MessagesDatabaseBuilder& builder) {
    builder.execute("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT UNIQUE, text "
                    "TEXT, handle_id INTEGER DEFAULT 0, service TEXT, attributedBody BLOB, date "
                    "INTEGER, is_from_me INTEGER DEFAULT 0, cache_has_attachments INTEGER "
                    "DEFAULT 0, item_type INTEGER DEFAULT 0, associated_message_type INTEGER "
                    "DEFAULT 0)");
}

TEST_P(ReplacementTest, TheCursorsAreRewoundOnlyWhenRowIDsStartedOver) {
    const ReplacementCase& current = GetParam();
    if (current.plainRowIDs) {
        createPlainMessageTable(replaceDatabase({.messageTable = false}));
    }
    const std::int64_t handle = addHandle("+15550100001");
    addMessages(addChat({handle}), handle, 30);
    ASSERT_TRUE(scan());
    ASSERT_EQ(m_watermarks.watermark(), 30);
    server().clearReceived();
    m_log.clear();

    current.change(*this);
    const auto summary = scan();

    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->error, std::nullopt);
    const QString notice = QStringLiteral(
        "The Messages database was replaced since the last scan: its row ids now end below the "
        "stored watermark, so the cursors were rewound and the whole history is read again.");
    const auto entries = loggedEntries();
    const bool noticed = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.level == LogLevel::notice && entry.message == notice;
    });
    EXPECT_EQ(noticed, current.rewound);
    std::vector<std::int64_t> watermarks;
    for (const Upload& upload : uploads()) {
        watermarks.push_back(upload.watermark);
    }
    EXPECT_EQ(watermarks, current.uploadWatermarks);
    EXPECT_EQ(m_watermarks.watermark(), current.watermark);
    EXPECT_EQ(summary->watermark, current.watermark);
    EXPECT_TRUE(m_watermarks.backfillDone());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReplacementTest,
    ::testing::Values(
        ReplacementCase{"replacedByAnOlderBackup",
                        false,
                        [](ScanTest& test) {
                            test.replaceDatabase();
                            const std::int64_t handle = test.addHandle("+15550100001");
                            test.addMessages(test.addChat({handle}), handle, 10);
                        },
                        true,
                        {10},
                        10},
        ReplacementCase{
            "newestDeletedWithSequence",
            false,
            [](ScanTest& test) { test.database().execute("DELETE FROM message WHERE ROWID > 24"); },
            false,
            {},
            30},
        ReplacementCase{
            "newestDeletedWithoutSequence",
            true,
            [](ScanTest& test) { test.database().execute("DELETE FROM message WHERE ROWID > 24"); },
            true,
            {24},
            24}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct OpenFailureCase {
    const char* name;
    std::function<void(ScanTest&)> prepare;
    std::function<std::string(const ScanTest&)> error;
};

void PrintTo(const OpenFailureCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class OpenFailureTest : public ScanTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, ADatabaseThatCannotBeReadFailsTheScanAtOnce) {
    GetParam().prepare(*this);
    const QString expected = QString::fromStdString(GetParam().error(*this));

    const auto summary = scan();

    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->error, expected);
    EXPECT_EQ(service().lastError(), expected);
    EXPECT_EQ(summary->scanned, 0);
    EXPECT_EQ(logged().back(), QStringLiteral("scan failed: ") + expected);
    EXPECT_EQ(m_defaults.writes(), std::vector<Write>{}) << "nothing is counted or moved";
    EXPECT_FALSE(service().hasScanned());
    EXPECT_EQ(snapshotDirectories(), std::vector<std::string>{});
    EXPECT_TRUE(uploads().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OpenFailureTest,
    ::testing::Values(OpenFailureCase{"databaseMissing", [](ScanTest&) {},
                                      [](const ScanTest& test) {
                                          return "Messages database not found at " +
                                                 test.m_source.string();
                                      }},
                      OpenFailureCase{
                          "schemaWithoutHandles",
                          [](ScanTest& test) { test.replaceDatabase({.handleTable = false}); },
                          [](const ScanTest&) {
                              return std::string(
                                  "chat.db schema unexpected: table `handle` not found. Messages "
                                  "may have changed its schema \u2014 collection is paused rather "
                                  "than silently returning nothing.");
                          }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace vuvo::testing
