#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "core/account/CardWallSignal.h"
#include "core/support/Error.h"
#include "tests/app/support/BackendTesting.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

namespace vuvo::testing {
namespace {

using devserver::DevServer;
using nlohmann::json;
using nlohmann::ordered_json;

const std::string ingestPath = "/api/v1/context/ingest";
const std::string digestPath = "/api/v1/context/handle-digest";
const std::string diagnosticsPath = "/api/v1/context/diagnostics";

tern::MessageRecord fakeRecord(std::int64_t rowID) {
    tern::MessageRecord record{};
    record.guid = std::string("guid-") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                  std::to_string(rowID);
    record.rowID = rowID;
    record.chatGUID = "chat-test";
    record.participants = {"+15550100" + std::to_string(100 + rowID % 100)};
    record.isFromMe = rowID % 2 == 0;
    record.service = "iMessage";
    record.sentAt = tern::Date(std::chrono::seconds(1'700'000'000 + rowID));
    record.body = "fake text " + std::to_string(rowID);
    return record;
}

class IngestClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearFaults();
        server().clearReceived();
        m_account = accountForCurrentTest();
        m_token = server().issueToken(m_account);
    }

    IngestClient ingestClient(QString baseURL = {}) {
        if (baseURL.isEmpty()) {
            baseURL = toQString(server().baseURL());
        }
        return IngestClient(
            APIClient(&m_network, std::move(baseURL), fixedToken(toQString(m_token)), 5.0));
    }

    static void answerNext(const std::string& path, const std::string& body, int status = 200) {
        DevServer::Fault fault;
        fault.status = status;
        fault.body = body;
        server().injectFaults(path, fault);
    }

    static ordered_json lastBody(const std::string& path) {
        const auto requests = server().received(path);
        if (requests.empty()) {
            ADD_FAILURE() << "the server received nothing at " << path;
            return {};
        }
        return ordered_json::parse(requests.back().body);
    }

    QNetworkAccessManager m_network;
    std::string m_account;
    std::string m_token;
};

TEST_F(IngestClientTest, IngestSendsTheBatchInOrderAndReturnsTheAck) {
    const Configuration::InfoDictionaryOverride info(
        {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.4.2")}});
    const std::vector<tern::MessageRecord> records{fakeRecord(12), fakeRecord(10), fakeRecord(11)};

    const IngestClient::Ack ack = await(ingestClient().ingest(records, 12));

    const ordered_json body = lastBody(ingestPath);
    std::vector<std::string> keys;
    for (const auto& item : body.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "client", "records", "watermark"}));
    EXPECT_EQ(body["source"], "imessage");
    EXPECT_EQ(body["client"], "mac/1.4.2");
    EXPECT_EQ(body["watermark"], 12);
    ASSERT_EQ(body["records"].size(), records.size());
    for (std::size_t index = 0; index < records.size(); ++index) {
        EXPECT_EQ(body["records"][index], records[index].toJSON()) << "record " << index;
    }

    EXPECT_EQ(ack.acceptedWatermark, 12);
    EXPECT_EQ(ack.accepted, 3);
    EXPECT_EQ(ack.unknownCounterparty, 3);
    EXPECT_EQ(ack.bodiesIgnored, 0);
    EXPECT_EQ(server().storedRecords(m_account).size(), 3u);
}

TEST_F(IngestClientTest, AFullBatchIsOneRequest) {
    std::vector<tern::MessageRecord> records;
    for (std::int64_t rowID = 500; rowID > 0; --rowID) {
        records.push_back(fakeRecord(rowID));
    }
    const IngestClient::Ack ack = await(ingestClient().ingest(records, 500));
    EXPECT_EQ(ack.accepted, 500);
    ASSERT_EQ(server().received(ingestPath).size(), 1u);
    const ordered_json body = lastBody(ingestPath);
    EXPECT_EQ(body["records"].front()["rowID"], 500);
    EXPECT_EQ(body["records"].back()["rowID"], 1);
}

// The body as it was encoded before the streaming writer: a tree of values, dumped strictly.
std::string treeEncoded(const std::vector<tern::MessageRecord>& records, std::int64_t watermark,
                        const std::string& client) {
    ordered_json encoded = ordered_json::array();
    for (const tern::MessageRecord& record : records) {
        encoded.push_back(record.toJSON());
    }
    ordered_json payload = ordered_json::object();
    payload["source"] = "imessage";
    payload["client"] = client;
    payload["records"] = std::move(encoded);
    payload["watermark"] = watermark;
    return payload.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
}

// Records of every shape, with the texts that escape differently from writer to writer.
std::vector<tern::MessageRecord> variedRecords() {
    const std::vector<std::string> texts = {
        "",
        "quote \" backslash \\ slash /",
        std::string("controls \0\x01\x1f\b\t\n\f\r\x7f", 18),
        "separators \xE2\x80\xA8\xE2\x80\xA9, caf\xC3\xA9, \xF0\x9F\x98\x80",
    };
    std::vector<tern::MessageRecord> records;
    for (std::size_t index = 0; index < 40; ++index) {
        tern::MessageRecord record = fakeRecord(static_cast<std::int64_t>(1000 - index));
        const std::string& text = texts[index % texts.size()];
        record.body = index % 5 == 4 ? std::nullopt : std::optional<std::string>(text);
        record.bodyUnavailable = index % 5 == 4;
        if (index % 3 == 0) {
            record.chatGUID.reset();
            record.service.reset();
        } else {
            record.senderHandle = record.participants.front();
        }
        if (index % 4 == 1) {
            record.participantNames = {{record.participants.front(), "Name " + text}};
            record.participantEmails = {{record.participants.front(), {"a@example.test", text}}};
        }
        record.isGroupThread = index % 2 == 0;
        record.hasAttachments = index % 7 == 0;
        record.associatedMessageType = index % 6 == 0 ? 2001 : 0;
        records.push_back(std::move(record));
    }
    return records;
}

TEST_F(IngestClientTest, EncodedPayloadIsByteForByteTheTreeEncoding) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{40}}) {
        std::vector<tern::MessageRecord> records = variedRecords();
        records.resize(count);
        const std::optional<EncodedJSON> payload = IngestClient::encodePayload(
            records, -7 + static_cast<std::int64_t>(count), "mac/1.4.2");
        ASSERT_TRUE(payload);
        EXPECT_EQ(payload->bytes.toStdString(),
                  treeEncoded(records, -7 + static_cast<std::int64_t>(count), "mac/1.4.2"));
    }
}

TEST_F(IngestClientTest, EncodedPayloadGoesOutAsItStands) {
    const Configuration::InfoDictionaryOverride info(
        {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.4.2")}});
    const std::vector<tern::MessageRecord> records = variedRecords();
    const std::string expected = treeEncoded(records, 1000, "mac/1.4.2");

    const std::optional<EncodedJSON> payload =
        IngestClient::encodePayload(records, 1000, "mac/1.4.2");
    ASSERT_TRUE(payload);
    EXPECT_EQ(await(ingestClient().ingest(*payload)).accepted, 40);
    // And the records themselves encode to the very same body (the backend has them by now).
    await(ingestClient().ingest(records, 1000));

    const auto requests = server().received(ingestPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, expected);
    EXPECT_EQ(requests[1].body, expected);
}

// The SQLite layer repairs every text, so this never happens in a scan; if it did, the batch
// must fail as it always has, before anything is sent.
TEST_F(IngestClientTest, ATextThatIsNotUTF8IsRefusedAsBefore) {
    std::vector<tern::MessageRecord> records{fakeRecord(1)};
    records.front().body = "broken \xC3";
    EXPECT_FALSE(IngestClient::encodePayload(records, 1, "mac/1.4.2"));
    const auto error = failureOf<tern::Error>(ingestClient().ingest(records, 1));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The request body could not be encoded as JSON.");
    EXPECT_TRUE(server().received(ingestPath).empty());
}

struct AckCase {
    const char* name;
    std::string data;
    std::optional<IngestClient::Ack> expected; // nothing: the answer does not decode
    friend void PrintTo(const AckCase& c, std::ostream* out) { *out << c.name; }
};

class IngestAckTest : public IngestClientTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(IngestAckTest, DecodesTheAnswer) {
    const AckCase& c = GetParam();
    const std::string body = R"({"ok":true,"data":)" + c.data + "}";
    answerNext(ingestPath, body);
    if (c.expected) {
        EXPECT_EQ(await(ingestClient().ingest({fakeRecord(1)}, 1)), *c.expected);
    } else {
        const auto error = failureOf<APIError>(ingestClient().ingest({fakeRecord(1)}, 1));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status(), 200);
        EXPECT_EQ(error->body(), body);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ack, IngestAckTest,
    ::testing::Values(
        AckCase{"RequiredKeysOnly", R"({"acceptedWatermark":9,"accepted":1})",
                IngestClient::Ack{9, 1}},
        AckCase{"AllKeys",
                R"({"acceptedWatermark":9,"accepted":1,"contactsTouched":2,)"
                R"("activitiesWritten":3,"unknownCounterparty":null,"bodiesIgnored":4})",
                IngestClient::Ack{9, 1, 2, 3, std::nullopt, 4}},
        AckCase{"WithoutAcceptedWatermark", R"({"accepted":1})", std::nullopt},
        AckCase{"WithoutAccepted", R"({"acceptedWatermark":9})", std::nullopt},
        AckCase{"FractionalCount", R"({"acceptedWatermark":9,"accepted":1.5})", std::nullopt},
        AckCase{"CountAsText", R"({"acceptedWatermark":9,"accepted":1,"contactsTouched":"2"})",
                std::nullopt},
        AckCase{"NotAnObject", "[9,1]", std::nullopt}),
    [](const ::testing::TestParamInfo<AckCase>& param) { return std::string(param.param.name); });

TEST_F(IngestClientTest, DigestSendsAnEmptyObjectAndCollapsesDuplicates) {
    answerNext(digestPath, R"({"ok":true,"data":{"hints":["a","a","b"]}})");
    const auto hints = await(ingestClient().fetchKnownHandleHints());
    EXPECT_EQ(hints, (std::unordered_set<std::string>{"a", "b"}));
    EXPECT_EQ(server().received(digestPath).back().body, "{}");

    answerNext(digestPath, R"({"ok":true,"data":{"hints":[]}})");
    EXPECT_TRUE(await(ingestClient().fetchKnownHandleHints()).empty());
}

TEST_F(IngestClientTest, DigestReturnsTheAccountsMatchKeys) {
    server().setKnownHandles(m_account, {"Someone@Example.com"});
    const auto hints = await(ingestClient().fetchKnownHandleHints());
    EXPECT_EQ(hints, (std::unordered_set<std::string>{"someone@example.com"}));
}

TEST_F(IngestClientTest, CardWallRefusalReachesTheCaller) {
    server().setCardWall(m_account, "trial_expired", std::nullopt);
    const auto digestError = failureOf<APIError>(ingestClient().fetchKnownHandleHints());
    ASSERT_TRUE(digestError);
    EXPECT_TRUE(tern::CardWallSignal::isCardRequired(digestError->status(), digestError->body()))
        << digestError->status() << " " << digestError->body();
    const auto ingestError = failureOf<APIError>(ingestClient().ingest({fakeRecord(1)}, 1));
    ASSERT_TRUE(ingestError);
    EXPECT_TRUE(tern::CardWallSignal::isCardRequired(ingestError->status(), ingestError->body()));
    EXPECT_TRUE(server().storedRecords(m_account).empty());
}

TEST_F(IngestClientTest, DiagnosticsSendsTheLinesWithTheClientIdentifier) {
    const Configuration::InfoDictionaryOverride info({});
    const std::vector<std::string> lines{"first line", "second line"};
    await(ingestClient().sendDiagnostics(lines));

    const ordered_json body = lastBody(diagnosticsPath);
    EXPECT_EQ(body, (ordered_json{{"client", "mac/0.0.0"}, {"lines", lines}}));
    EXPECT_EQ(server().diagnosticLines(m_account), lines);
}

TEST_F(IngestClientTest, DiagnosticsNeverFail) {
    answerNext(diagnosticsPath, R"({"ok":false,"error":"Down for maintenance."})", 503);
    EXPECT_NO_THROW(await(ingestClient().sendDiagnostics({"a line"})));
    EXPECT_NO_THROW(await(ingestClient(closedPortURL()).sendDiagnostics({"a line"})));
}

} // namespace
} // namespace vuvo::testing
