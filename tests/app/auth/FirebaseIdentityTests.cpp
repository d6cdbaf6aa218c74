#include "VuvoVuvad/auth/DeviceAuth.h"
#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/backend/FirebaseIdentity.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/log/Log.h"
#include "core/support/Error.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/SignInTesting.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QUrlQuery>
#include <chrono>
#include <filesystem>
#include <string>

namespace vuvo::testing {
namespace {

using devserver::DevServer;
using Identity = FirebaseIdentity;
using IdentityError = FirebaseIdentity::IdentityError;
using namespace std::chrono_literals;

const std::string signInPath = "/v1/accounts:signInWithCustomToken";
const std::string refreshPath = "/v1/token";
const std::string profilePath = "/api/v1/profile";
const std::string tokenPath = "/api/v1/auth/device/token";

Configuration::InfoDictionaryOverride withAPIKey(const QString& key) {
    return Configuration::InfoDictionaryOverride(
        InfoDictionary{{QStringLiteral("FIREBASE_API_KEY"), key}});
}

class FirebaseIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearFaults();
        server().clearReceived();
    }

    Identity identity() {
        const QString base = toQString(server().baseURL());
        return Identity(&m_network, m_clock, Identity::Endpoints{base, base});
    }

    // A custom token of the account, as the device sign-in's exchange hands it out.
    QString customToken(const std::string& account) {
        const QString verifier = DeviceAuth::makeVerifier();
        const std::string code =
            server().registerDeviceCode(account, DeviceAuth::challenge(verifier).toStdString());
        const APIClient api(&m_network, toQString(server().baseURL()), fixedToken(std::nullopt),
                            10);
        const TokenResponse response = await(api.send(
            toQString(tokenPath), QStringLiteral("POST"),
            TokenRequest{code, verifier.toStdString()}.toJSON(), &TokenResponse::fromJSON));
        return toQString(response.customToken);
    }

    // Whether the backend takes the ID token as a bearer token.
    int profileStatus(const QString& idToken) {
        const APIClient api(&m_network, toQString(server().baseURL()), fixedToken(idToken), 10);
        try {
            await(api.send(toQString(profilePath), QStringLiteral("GET")));
            return 200;
        } catch (const APIError& error) {
            return error.status();
        }
    }

    static DevServer::ReceivedRequest lastRequest(const std::string& path) {
        const auto requests = server().received(path);
        if (requests.empty()) {
            ADD_FAILURE() << "nothing reached " << path;
            return {};
        }
        return requests.back();
    }

    static void answerNext(const std::string& path, int status, std::string body) {
        DevServer::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        server().injectFaults(path, fault);
    }

    const Configuration::InfoDictionaryOverride m_configuration =
        withAPIKey(QStringLiteral("fake-api-key"));
    QNetworkAccessManager m_network;
    VirtualClock m_clock;
};

TEST_F(FirebaseIdentityTest, SignInSendsTheCustomTokenAsJSON) {
    const std::string account = accountForCurrentTest();
    const QString custom = customToken(account);
    const Identity::Tokens tokens = await(identity().signIn(custom));

    const DevServer::ReceivedRequest request = lastRequest(signInPath);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.query, "key=fake-api-key");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(request.body),
              nlohmann::json({{"token", custom.toStdString()}, {"returnSecureToken", true}}));

    EXPECT_FALSE(tokens.idToken.isEmpty());
    EXPECT_FALSE(tokens.refreshToken.isEmpty());
    EXPECT_EQ(tokens.expiresAt, m_clock.wallNow() + 3600s);
    EXPECT_EQ(tokens.monotonicExpiresAt, m_clock.now() + 3600s);
    EXPECT_EQ(profileStatus(tokens.idToken), 200);
}

TEST_F(FirebaseIdentityTest, RefreshSendsAForm) {
    const Identity::Tokens first = await(identity().signIn(customToken(accountForCurrentTest())));
    m_clock.advance(100s);
    const Identity::Tokens refreshed = await(identity().refresh(first.refreshToken));

    const DevServer::ReceivedRequest request = lastRequest(refreshPath);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.query, "key=fake-api-key");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.body,
              "grant_type=refresh_token&refresh_token=" + first.refreshToken.toStdString());
    EXPECT_NE(refreshed.idToken, first.idToken);
    EXPECT_EQ(refreshed.refreshToken, first.refreshToken);
    EXPECT_EQ(refreshed.expiresAt, m_clock.wallNow() + 3600s);
    EXPECT_EQ(profileStatus(refreshed.idToken), 200);

    // Characters a form would misread are escaped.
    const auto refused =
        failureOf<IdentityError>(identity().refresh(QStringLiteral("a+b/c=d&e f")));
    EXPECT_EQ(lastRequest(refreshPath).body,
              "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%26e%20f");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "INVALID_REFRESH_TOKEN");
}

TEST_F(FirebaseIdentityTest, IDTokensExpireAndARefreshReplacesThem) {
    const std::string account = accountForCurrentTest();
    const Identity::Tokens tokens = await(identity().signIn(customToken(account)));
    server().expireIdTokens(account);
    EXPECT_EQ(profileStatus(tokens.idToken), 401);
    const Identity::Tokens refreshed = await(identity().refresh(tokens.refreshToken));
    EXPECT_EQ(profileStatus(refreshed.idToken), 200);
}

// The provider's own refusals, as the stand-in gives them.
TEST_F(FirebaseIdentityTest, ProviderRefusalsCarryTheProvidersMessage) {
    const std::string account = accountForCurrentTest();
    const Identity::Tokens tokens = await(identity().signIn(customToken(account)));

    const auto refreshFailure = [&](const QString& refreshToken) {
        return failureOf<IdentityError>(identity().refresh(refreshToken));
    };
    struct Case {
        std::optional<IdentityError> error;
        std::string message;
        bool revocation;
    };
    std::vector<Case> cases;
    cases.push_back(
        {refreshFailure(QStringLiteral("fake-unknown")), "INVALID_REFRESH_TOKEN", true});
    cases.push_back({refreshFailure(QString()), "MISSING_REFRESH_TOKEN", true});
    cases.push_back(
        {failureOf<IdentityError>(identity().signIn(QStringLiteral("fake.custom.token"))),
         "INVALID_CUSTOM_TOKEN", false});
    server().setAccountDisabled(account, true);
    cases.push_back({refreshFailure(tokens.refreshToken), "USER_DISABLED", true});
    server().setAccountDisabled(account, false);
    server().revokeSessions(account);
    cases.push_back({refreshFailure(tokens.refreshToken), "TOKEN_EXPIRED", true});

    for (const Case& c : cases) {
        ASSERT_TRUE(c.error) << c.message;
        EXPECT_EQ(c.error->message(), c.message);
        EXPECT_EQ(c.error->description(), c.message);
        EXPECT_EQ(c.error->status(), 400);
        EXPECT_EQ(c.error->isRevocation(), c.revocation) << c.message;
    }
}

struct ErrorCase {
    const char* name;
    int status;
    std::string body;
    std::string expectedMessage;
    friend void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }
};

class FirebaseIdentityErrorTest : public FirebaseIdentityTest,
                                  public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(FirebaseIdentityErrorTest, BothCallsReadTheErrorShape) {
    const ErrorCase& c = GetParam();
    for (const std::string& path : {refreshPath, signInPath}) {
        answerNext(path, c.status, c.body);
    }
    const auto refreshed = failureOf<IdentityError>(identity().refresh(QStringLiteral("fake-r")));
    const auto signedIn = failureOf<IdentityError>(identity().signIn(QStringLiteral("fake-c")));
    for (const auto& error : {refreshed, signedIn}) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), c.expectedMessage);
        EXPECT_EQ(error->status(), c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FirebaseIdentityErrorTest,
    ::testing::Values(
        ErrorCase{"TokenExpired", 400, R"({"error":{"code":400,"message":"TOKEN_EXPIRED"}})",
                  "TOKEN_EXPIRED"},
        ErrorCase{"MessageOnly", 403, R"({"error":{"message":"CREDENTIAL_TOO_OLD_LOGIN_AGAIN"}})",
                  "CREDENTIAL_TOO_OLD_LOGIN_AGAIN"},
        ErrorCase{"EmptyBody", 503, "", "HTTP 503"},
        ErrorCase{"HTML", 502, "<html>Bad gateway</html>", "HTTP 502"},
        ErrorCase{"NoMessage", 400, R"({"error":{"code":400}})", "HTTP 400"},
        ErrorCase{"NoError", 401, R"({"message":"TOKEN_EXPIRED"})", "HTTP 401"},
        ErrorCase{"MessageNotText", 400, R"({"error":{"message":7}})", "HTTP 400"},
        // An empty message says nothing: the failure still has words.
        ErrorCase{"EmptyMessage", 400, R"({"error":{"code":400,"message":""}})", "HTTP 400"},
        ErrorCase{"ErrorNotObject", 400, R"({"error":"TOKEN_EXPIRED"})", "HTTP 400"},
        // A redirect is no success either.
        ErrorCase{"Redirect", 302, "", "HTTP 302"}),
    [](const ::testing::TestParamInfo<ErrorCase>& param) { return param.param.name; });

TEST_F(FirebaseIdentityTest, LifetimesReadAsDecimalSecondsOrAnHour) {
    struct Case {
        std::string expiresIn;
        std::chrono::seconds lifetime;
    };
    for (const Case& c : {Case{"3600", 3600s}, Case{"120", 120s}, Case{"abc", 3600s},
                          Case{"", 3600s}, Case{"12abc", 3600s}, Case{"1.5", 1s}}) {
        EXPECT_EQ(Identity::lifetime(c.expiresIn), c.lifetime) << c.expiresIn;
        answerNext(signInPath, 200,
                   nlohmann::json{{"idToken", "fake-i"},
                                  {"refreshToken", "fake-r"},
                                  {"expiresIn", c.expiresIn}}
                       .dump());
        const Identity::Tokens tokens = await(identity().signIn(QStringLiteral("fake-c")));
        EXPECT_EQ(tokens.idToken, QStringLiteral("fake-i"));
        EXPECT_EQ(tokens.refreshToken, QStringLiteral("fake-r"));
        EXPECT_EQ(tokens.expiresAt, m_clock.wallNow() + c.lifetime) << c.expiresIn;
    }
}

TEST_F(FirebaseIdentityTest, SuccessAnswersLackingAKeyAreDecodingErrors) {
    const std::vector<std::pair<std::string, std::string>> answers{
        {signInPath, R"({"idToken":"i","refreshToken":"r"})"},
        {signInPath, R"({"idToken":"i","refreshToken":"r","expiresIn":3600})"},
        {signInPath, R"({"id_token":"i","refresh_token":"r","expires_in":"3600"})"},
        {signInPath, "not json"},
        {refreshPath, R"({"id_token":"i","expires_in":"3600"})"},
        {refreshPath, R"({"idToken":"i","refreshToken":"r","expiresIn":"3600"})"},
    };
    for (const auto& [path, body] : answers) {
        answerNext(path, 200, body);
        const auto error =
            path == signInPath
                ? failureOf<tern::DecodingError>(identity().signIn(QStringLiteral("fake-c")))
                : failureOf<tern::DecodingError>(identity().refresh(QStringLiteral("fake-r")));
        EXPECT_TRUE(error) << body;
    }
}

TEST_F(FirebaseIdentityTest, WithoutAnAPIKeyRequestsStillGoOut) {
    const Configuration::InfoDictionaryOverride noKey{InfoDictionary{}};
    const auto error = failureOf<IdentityError>(identity().refresh(QStringLiteral("fake-r")));
    EXPECT_EQ(lastRequest(refreshPath).query, "key=");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 400);
    EXPECT_FALSE(error->isRevocation());
}

TEST_F(FirebaseIdentityTest, NoAnswerIsATransportError) {
    const QString closed = closedPortURL();
    const Identity unreachable(&m_network, m_clock, Identity::Endpoints{closed, closed});
    const auto error = failureOf<TransportError>(unreachable.refresh(QStringLiteral("fake-r")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), tern::URLError::cannotConnectToHost);
}

TEST(FirebaseIdentityRevocationTest, TheEightReasons) {
    EXPECT_EQ(IdentityError::revocationReasons(),
              (std::set<std::string, std::less<>>{
                  "TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND", "INVALID_REFRESH_TOKEN",
                  "INVALID_GRANT", "MISSING_REFRESH_TOKEN", "CREDENTIAL_TOO_OLD_LOGIN_AGAIN",
                  "TOKEN_REVOKED"}));
    for (const std::string& reason : IdentityError::revocationReasons()) {
        EXPECT_TRUE(IdentityError(reason, 400).isRevocation()) << reason;
    }
    for (const char* other :
         {"token_expired", "TOKEN_EXPIRED ", "INVALID_CUSTOM_TOKEN", "HTTP 503", ""}) {
        EXPECT_FALSE(IdentityError(other, 400).isRevocation()) << other;
    }
}

// --- The provider's local emulator ---------------------------------------------------------------

struct EmulatorCase {
    const char* name;
    QString value;
    // Empty: refused.
    QString origin;
    friend void PrintTo(const EmulatorCase& c, std::ostream* out) { *out << c.name; }
};

class FirebaseEmulatorRuleTest : public ::testing::TestWithParam<EmulatorCase> {
protected:
    void TearDown() override { qunsetenv("FIREBASE_AUTH_EMULATOR_HOST"); }
};

TEST_P(FirebaseEmulatorRuleTest, OnlyALoopbackHostIsHonoured) {
    const EmulatorCase& c = GetParam();
    const std::optional<Identity::Endpoints> endpoints = Identity::Endpoints::emulator(c.value);
    MemoryLogSink sink;
    qputenv("FIREBASE_AUTH_EMULATOR_HOST", c.value.toUtf8());
    const Identity::Endpoints chosen =
        Identity::Endpoints::fromEnvironment(Logger(sink, QStringLiteral("auth")));

    if (c.origin.isEmpty()) {
        EXPECT_EQ(endpoints, std::nullopt);
        EXPECT_EQ(chosen, Identity::Endpoints::production());
        // Refused with one line; an empty value is the same as none and says nothing.
        EXPECT_EQ(sink.entries().size(), c.value.isEmpty() ? 0u : 1u);
        if (!c.value.isEmpty()) {
            EXPECT_EQ(sink.entries().front().level, LogLevel::error);
        }
    } else {
        const Identity::Endpoints expected{
            c.origin + QStringLiteral("/identitytoolkit.googleapis.com"),
            c.origin + QStringLiteral("/securetoken.googleapis.com")};
        EXPECT_EQ(endpoints, expected);
        EXPECT_EQ(chosen, expected);
        EXPECT_EQ(sink.entries().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, FirebaseEmulatorRuleTest,
    ::testing::Values(EmulatorCase{"Localhost", QStringLiteral("localhost:9099"),
                                   QStringLiteral("http://localhost:9099")},
                      EmulatorCase{"LocalhostCapitals", QStringLiteral("LocalHost:9099"),
                                   QStringLiteral("http://localhost:9099")},
                      EmulatorCase{"IPv4Loopback", QStringLiteral("127.0.0.1:9099"),
                                   QStringLiteral("http://127.0.0.1:9099")},
                      EmulatorCase{"IPv4LoopbackNet", QStringLiteral("127.8.9.10:9099"),
                                   QStringLiteral("http://127.8.9.10:9099")},
                      EmulatorCase{"IPv6Loopback", QStringLiteral("[::1]:9099"),
                                   QStringLiteral("http://[::1]:9099")},
                      EmulatorCase{"PrivateNetwork", QStringLiteral("10.0.0.1:9099"), QString()},
                      EmulatorCase{"Name", QStringLiteral("example.com:9099"), QString()},
                      EmulatorCase{"LoopbackLookalike",
                                   QStringLiteral("localhost.example.com:9099"), QString()},
                      EmulatorCase{"WithPath", QStringLiteral("127.0.0.1:9099/x"), QString()},
                      EmulatorCase{"WithUser", QStringLiteral("user@127.0.0.1:9099"), QString()},
                      EmulatorCase{"Empty", QString(), QString()}),
    [](const ::testing::TestParamInfo<EmulatorCase>& param) { return param.param.name; });

TEST_F(FirebaseIdentityTest, TheEmulatorIsReachedOverPlainHTTP) {
    qputenv("FIREBASE_AUTH_EMULATOR_HOST", server().emulatorHostAndPort().c_str());
    MemoryLogSink sink;
    const Identity::Endpoints endpoints =
        Identity::Endpoints::fromEnvironment(Logger(sink, QStringLiteral("auth")));
    qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
    const Identity emulated(&m_network, m_clock, endpoints);

    const Identity::Tokens tokens = await(emulated.signIn(customToken(accountForCurrentTest())));
    EXPECT_EQ(server().received("/identitytoolkit.googleapis.com" + signInPath).size(), 1u);
    const Identity::Tokens refreshed = await(emulated.refresh(tokens.refreshToken));
    const auto refreshes = server().received("/securetoken.googleapis.com" + refreshPath);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes.front().query, "key=fake-api-key");
    EXPECT_EQ(profileStatus(refreshed.idToken), 200);

    // The plain listener serves nothing else: backend requests never go out in clear.
    const APIClient plain(&m_network,
                          QStringLiteral("http://") + toQString(server().emulatorHostAndPort()),
                          fixedToken(refreshed.idToken), 10);
    const auto refused =
        failureOf<APIError>(plain.send(toQString(profilePath), QStringLiteral("GET")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 404);

    const QString log = allLogText(sink);
    for (const QString& secret : {tokens.idToken, tokens.refreshToken, refreshed.idToken}) {
        EXPECT_FALSE(log.contains(secret));
    }
}

// --- The reference backend's side of the sign-in
// --------------------------------------------------

TEST_F(FirebaseIdentityTest, CustomTokensAreUnsignedJWTsWithTheUID) {
    const std::string account = accountForCurrentTest();
    const QString token = customToken(account);
    const QStringList parts = token.split(u'.');
    ASSERT_EQ(parts.size(), 3);
    EXPECT_TRUE(parts[2].isEmpty());
    const auto decoded = [](const QString& part) {
        return nlohmann::json::parse(
            QByteArray::fromBase64(part.toLatin1(), QByteArray::Base64UrlEncoding).toStdString());
    };
    EXPECT_EQ(decoded(parts[0]).at("alg"), "none");
    const nlohmann::json claims = decoded(parts[1]);
    EXPECT_EQ(claims.at("uid"), "uid-" + account);
    EXPECT_EQ(claims.at("aud"), "https://identitytoolkit.googleapis.com/"
                                "google.identity.identitytoolkit.v1.IdentityToolkit");
}

TEST_F(FirebaseIdentityTest, DeviceCodesLiveOnlyAFewMinutes) {
    // A second server whose codes are already stale when issued; it shares the trusted CA.
    const tern::testing::TemporaryDirectory data;
    for (const char* file : {"ca.pem", "ca-key.pem"}) {
        std::filesystem::copy_file(server().dataDirectory() / file, data / file);
    }
    DevServer::Options options;
    options.dataDirectory = data.path();
    options.deviceCodeLifetime = 0s;
    DevServer stale(options);
    stale.start();

    const QString verifier = DeviceAuth::makeVerifier();
    const std::string code =
        stale.registerDeviceCode("fake-account", DeviceAuth::challenge(verifier).toStdString());
    const APIClient api(&m_network, toQString(stale.baseURL()), fixedToken(std::nullopt), 10);
    const auto error = failureOf<APIError>(
        api.send(toQString(tokenPath), QStringLiteral("POST"),
                 TokenRequest{code, verifier.toStdString()}.toJSON(), &TokenResponse::fromJSON));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 400);
    EXPECT_EQ(error->body(), "This sign-in code has expired; sign in again.");
    stale.stop();
}

} // namespace
} // namespace vuvo::testing
