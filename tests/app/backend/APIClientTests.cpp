#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "core/support/Error.h"
#include "tests/app/support/BackendTesting.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <memory>
#include <string>
#include <vector>

namespace vuvo::testing {
namespace {

using devserver::DevServer;
using nlohmann::json;

const std::string profilePath = "/api/v1/profile";

class APIClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearFaults();
        server().clearReceived();
        m_token = server().issueToken(accountForCurrentTest());
    }

    APIClient client(std::optional<QString> token,
                     APIClient::SessionExpiredHandler onExpired = {}) {
        return APIClient(&m_network, toQString(server().baseURL()), fixedToken(std::move(token)),
                         5.0, std::move(onExpired));
    }
    APIClient signedIn(APIClient::SessionExpiredHandler onExpired = {}) {
        return client(toQString(m_token), std::move(onExpired));
    }

    static void answerNext(int status, std::string body,
                           std::string contentType = "application/json") {
        DevServer::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        fault.contentType = std::move(contentType);
        server().injectFaults(profilePath, fault);
    }

    static DevServer::ReceivedRequest lastRequest(const std::string& path) {
        const auto requests = server().received(path);
        if (requests.empty()) {
            ADD_FAILURE() << "the server received nothing at " << path;
            return {};
        }
        return requests.back();
    }

    QNetworkAccessManager m_network;
    std::string m_token;
};

TEST_F(APIClientTest, ReturnsTheEnvelopesData) {
    const json data = await(signedIn().send(toQString(profilePath), QStringLiteral("GET")));
    EXPECT_EQ(data, json({{"uid", "uid-" + accountForCurrentTest()}}));

    answerNext(201, R"({"ok":true,"data":[1,2],"error":null,"code":null})");
    EXPECT_EQ(await(signedIn().send(toQString(profilePath), QStringLiteral("GET"))), json({1, 2}));
}

// Answers that are not a successful envelope, and the APIError each becomes.
struct FailureCase {
    const char* name;
    int status;
    std::string body;
    int expectedStatus;
    std::string expectedBody;
    std::string expectedDescription;
    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class APIClientFailureTest : public APIClientTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(APIClientFailureTest, BecomesAPIError) {
    const FailureCase& c = GetParam();
    answerNext(c.status, c.body);
    const auto error =
        failureOf<APIError>(signedIn().send(toQString(profilePath), QStringLiteral("GET")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), c.expectedStatus);
    EXPECT_EQ(error->body(), c.expectedBody);
    EXPECT_EQ(error->description(), c.expectedDescription);
}

const std::vector<FailureCase> failureCases = {
    FailureCase{"OkWithNullData", 200, R"({"ok":true,"data":null})", 200, "Response had no data.",
                "Response had no data."},
    FailureCase{"OkWithoutData", 200, R"({"ok":true})", 200, "Response had no data.",
                "Response had no data."},
    FailureCase{"SuccessStatusWithOkFalse", 200, R"({"ok":false,"error":"Not this time."})", 200,
                "Not this time.", "Not this time."},
    FailureCase{"ErrorTextWinsOverRawBody", 404,
                R"({"ok":false,"error":"There is nothing here.","code":"not_found"})", 404,
                "There is nothing here.", "There is nothing here."},
    FailureCase{"EnvelopeWithoutErrorGivesRawBody", 400, R"({"ok":false,"code":"bad"})", 400,
                R"({"ok":false,"code":"bad"})", R"({"ok":false,"code":"bad"})"},
    FailureCase{"OkNotBooleanIsNoEnvelope", 200, R"({"ok":"true","data":{}})", 200,
                R"({"ok":"true","data":{}})", R"({"ok":"true","data":{}})"},
    FailureCase{"ErrorNotTextIsNoEnvelope", 500, R"({"ok":false,"error":7})", 500,
                R"({"ok":false,"error":7})", R"({"ok":false,"error":7})"},
    FailureCase{"PlainTextBody", 500, "upstream went away", 500, "upstream went away",
                "upstream went away"},
    FailureCase{"EmptyBody", 503, "", 503, "", "HTTP 503"},
    FailureCase{"InvalidUTF8Body", 502, "\xff\xfe broken", 502, "", "HTTP 502"}};

INSTANTIATE_TEST_SUITE_P(Envelope, APIClientFailureTest, ::testing::ValuesIn(failureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                             return std::string(param.param.name);
                         });

// The same answers read from their bytes alone, as the exchange reads them.
TEST(APIClientEnvelope, ReadingTheBodyAloneGivesTheSameFailure) {
    for (const FailureCase& c : failureCases) {
        const QByteArray body(c.body.data(), static_cast<qsizetype>(c.body.size()));
        const auto envelope = APIClient::readEnvelope(body, [](const json&) {});
        const std::optional<APIError> failure = APIClient::answerFailure(c.status, body, envelope);
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->status(), c.expectedStatus) << c.name;
        EXPECT_EQ(failure->body(), c.expectedBody) << c.name;
        EXPECT_EQ(failure->description(), c.expectedDescription) << c.name;
    }
}

TEST(APIClientEnvelope, DataTheDecoderRefusesMeansNoEnvelope) {
    const QByteArray body = R"({"ok":true,"data":{"n":1},"code":"fine"})";
    const auto taken = APIClient::readEnvelope(body, [](const json&) {});
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (APIClient::Envelope{true, true, std::nullopt, "fine"}));
    EXPECT_FALSE(APIClient::answerFailure(200, body, taken));

    const auto refused = APIClient::readEnvelope(
        body, [](const json&) { throw tern::DecodingError("The answer has no valid \"x\"."); });
    EXPECT_FALSE(refused);
    const std::optional<APIError> failure = APIClient::answerFailure(200, body, refused);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->body(), body.toStdString());
}

// Qt flags 4xx and 5xx answers with errors of several groups (400 is a "protocol" error); every
// one of them is still an answer with a status and an envelope, not a transport failure.
TEST_F(APIClientTest, EveryErrorStatusIsAnAnswer) {
    for (const int status : {400, 401, 402, 403, 404, 405, 409, 410, 413, 418, 422, 429, 500, 501,
                             502, 503, 504, 599}) {
        answerNext(status, R"({"ok":false,"error":"Refused."})");
        const auto error =
            failureOf<APIError>(signedIn().send(toQString(profilePath), QStringLiteral("GET")));
        ASSERT_TRUE(error) << status;
        EXPECT_EQ(error->status(), status);
        EXPECT_EQ(error->body(), "Refused.") << status;
    }
}

TEST_F(APIClientTest, LongNonEnvelopeBodyIsCutAfter500Graphemes) {
    // Every other character is several code points (and UTF-16 units) long, so only counting
    // user-perceived characters ends at the right place.
    const std::vector<std::string> pattern{
        "<",
        "e\xCC\x81",                        // e + combining acute
        "\xF0\x9F\x87\xAA\xF0\x9F\x87\xAA", // a flag: two indicators
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", // ZWJ family
        ">",
        "\r\n"};
    std::string page;
    std::string expected;
    for (int index = 0; index < 700; ++index) {
        const std::string& character = pattern[static_cast<std::size_t>(index) % pattern.size()];
        page += character;
        if (index < 500) {
            expected += character;
        }
    }
    answerNext(502, page, "text/html; charset=utf-8");

    const auto error =
        failureOf<APIError>(signedIn().send(toQString(profilePath), QStringLiteral("GET")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 502);
    EXPECT_EQ(error->body(), expected);
    EXPECT_GT(QString::fromStdString(expected).size(), 1000);
}

TEST_F(APIClientTest, DataOfTheWrongShapeGivesTheRawBodyNotADecodingError) {
    const std::string body = R"({"ok":true,"data":{"uid":42}})";
    answerNext(200, body);
    const auto uid = [](const json& data) { return data.at("uid").get<std::string>(); };
    const auto error = failureOf<APIError>(
        signedIn().send(toQString(profilePath), QStringLiteral("GET"), std::nullopt, uid));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 200);
    EXPECT_EQ(error->body(), body);

    EXPECT_EQ(
        await(signedIn().send(toQString(profilePath), QStringLiteral("GET"), std::nullopt, uid)),
        "uid-" + accountForCurrentTest());
}

// Only the exact pair 401 / "session_expired" calls the handler, which is awaited before the
// error reaches the caller.
struct ExpiryCase {
    const char* name;
    int status;
    std::string code;
    int expectedCalls;
    friend void PrintTo(const ExpiryCase& c, std::ostream* out) { *out << c.name; }
};

class APIClientExpiryTest : public APIClientTest,
                            public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(APIClientExpiryTest, CallsTheHandlerOnlyForSessionExpired) {
    const ExpiryCase& c = GetParam();
    answerNext(c.status,
               json{{"ok", false}, {"error", "Your session has ended."}, {"code", c.code}}.dump());
    const auto calls = std::make_shared<int>(0);
    const auto error = failureOf<APIError>(
        signedIn(countingHandler(calls)).send(toQString(profilePath), QStringLiteral("GET")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), c.status);
    EXPECT_EQ(error->body(), "Your session has ended.");
    EXPECT_EQ(*calls, c.expectedCalls);
}

INSTANTIATE_TEST_SUITE_P(SessionExpiry, APIClientExpiryTest,
                         ::testing::Values(ExpiryCase{"Expired", 401, "session_expired", 1},
                                           ExpiryCase{"CodeInCapitals", 401, "SESSION_EXPIRED", 0},
                                           ExpiryCase{"OtherCode", 401, "unauthorized", 0},
                                           ExpiryCase{"Forbidden", 403, "session_expired", 0}),
                         [](const ::testing::TestParamInfo<ExpiryCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(APIClientTest, RevokedSessionCallsTheHandlerOnceAndStillFails) {
    server().revokeSessions(accountForCurrentTest());
    const auto calls = std::make_shared<int>(0);
    const auto error = failureOf<APIError>(
        signedIn(countingHandler(calls)).send(toQString(profilePath), QStringLiteral("GET")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 401);
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(server().received(profilePath).size(), 1u) << "the request is not repeated";
}

TEST_F(APIClientTest, GetCarriesTheFixedHeadersAndNoBody) {
    const Configuration::InfoDictionaryOverride info(
        {{QStringLiteral("CFBundleDisplayName"), QStringLiteral("Test Agent")},
         {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.4.2")}});
    // A body handed to a GET is not sent.
    await(signedIn().send(toQString(profilePath), QStringLiteral("GET"),
                          nlohmann::ordered_json{{"ignored", true}}));

    const auto request = lastRequest(profilePath);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Test Agent-mac/1.4.2");
    EXPECT_EQ(request.header("x-session-policy"), "7d");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + m_token);
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.header("Content-Length").value_or("0"), "0");
}

TEST_F(APIClientTest, PostCarriesTheFixedHeadersAndTheEncodedBody) {
    const Configuration::InfoDictionaryOverride info({});
    const std::string path = "/api/v1/context/handle-digest";
    await(
        signedIn().send(toQString(path), QStringLiteral("POST"), nlohmann::ordered_json::object()));

    const auto request = lastRequest(path);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Vuvo Vuvad-mac/0.0.0");
    EXPECT_EQ(request.header("x-session-policy"), "7d");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + m_token);
    EXPECT_EQ(request.body, "{}");
}

TEST_F(APIClientTest, WithoutATokenThereIsNoAuthorizationHeader) {
    // The backend refuses the unauthenticated call; only what was sent matters here.
    failureOf<APIError>(client(std::nullopt).send(toQString(profilePath), QStringLiteral("GET")));

    const auto request = lastRequest(profilePath);
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), APIClient::userAgent().toStdString());
    EXPECT_EQ(request.header("x-session-policy"), "7d");
}

} // namespace
} // namespace vuvo::testing
