#include "VuvoVuvad/auth/DeviceAuth.h"
#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "core/support/CancellationError.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/SignInTesting.h"
#include "tests/app/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QUrlQuery>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vuvo::testing {
namespace {

using devserver::DevServer;
using namespace std::chrono_literals;

const std::string tokenPath = "/api/v1/auth/device/token";

QString base64URL(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool isBase64URL(const QString& text) {
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]*$"));
    return alphabet.match(text).hasMatch();
}

Configuration::InfoDictionaryOverride testConfiguration() {
    return Configuration::InfoDictionaryOverride(
        InfoDictionary{{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.4.2")}});
}

// --- The pieces ----------------------------------------------------------------------------------

TEST(DeviceAuthPiecesTest, VerifierAndChallengeAreUnpaddedBase64URL) {
    std::set<QString> verifiers;
    for (int round = 0; round < 20; ++round) {
        const QString verifier = DeviceAuth::makeVerifier();
        const QString challenge = DeviceAuth::challenge(verifier);
        EXPECT_EQ(verifier.size(), 43);
        EXPECT_EQ(challenge.size(), 43);
        EXPECT_TRUE(isBase64URL(verifier)) << verifier.toStdString();
        EXPECT_TRUE(isBase64URL(challenge)) << challenge.toStdString();
        EXPECT_EQ(QByteArray::fromBase64(verifier.toLatin1(), QByteArray::Base64UrlEncoding).size(),
                  32);
        EXPECT_EQ(challenge, base64URL(QCryptographicHash::hash(verifier.toUtf8(),
                                                                QCryptographicHash::Sha256)));
        verifiers.insert(verifier);
    }
    EXPECT_EQ(verifiers.size(), 20u);
    // RFC 7636, appendix B.
    EXPECT_EQ(DeviceAuth::challenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(DeviceAuthPiecesTest, SignInURLHasItsThreeItemsInOrder) {
    EXPECT_EQ(
        DeviceAuth::signInURL(QStringLiteral("https://web.example.test"),
                              QStringLiteral("abc-_123"), QStringLiteral("1.4.2"))
            .toString(QUrl::FullyEncoded),
        QStringLiteral("https://web.example.test/link?challenge=abc-_123&client=mac&v=1.4.2"));
    // Query values are escaped; "+" in particular would read as a space.
    EXPECT_EQ(DeviceAuth::signInURL(QStringLiteral("https://127.0.0.1:8443"), QStringLiteral("c"),
                                    QStringLiteral("2.0+beta 1&x=y"))
                  .toString(QUrl::FullyEncoded),
              QStringLiteral(
                  "https://127.0.0.1:8443/link?challenge=c&client=mac&v=2.0%2Bbeta%201%26x%3Dy"));

    for (const QString& base : {QString(), QStringLiteral("not a url"), QStringLiteral("https://"),
                                QStringLiteral("https://web.test?x=1")}) {
        try {
            DeviceAuth::signInURL(base, QStringLiteral("c"), QStringLiteral("1"));
            ADD_FAILURE() << "built a URL from " << base.toStdString();
        } catch (const AuthError& error) {
            EXPECT_EQ(error.message(), "Could not build the sign-in URL.");
            EXPECT_EQ(error.failure(), std::nullopt);
        }
    }
}

TEST(DeviceAuthPiecesTest, TokenExchangeBodies) {
    EXPECT_EQ(TokenRequest({"the-code", "the-verifier"}).toJSON().dump(),
              R"({"code":"the-code","codeVerifier":"the-verifier"})");
    EXPECT_EQ(TokenResponse::fromJSON({{"customToken", "ct"}, {"uid", "u"}}),
              (TokenResponse{"ct", "u"}));
    for (const nlohmann::json& bad :
         {nlohmann::json{{"customToken", "ct"}}, nlohmann::json{{"uid", "u"}},
          nlohmann::json{{"customToken", 1}, {"uid", "u"}}, nlohmann::json::array()}) {
        EXPECT_THROW(TokenResponse::fromJSON(bad), tern::DecodingError) << bad.dump();
    }
}

// --- Handing the outcome over
// ---------------------------------------------------------------------

// Notes the thread it resumed on, with either outcome.
QCoro::Task<QUrl> waitOnce(std::shared_ptr<ResumeOnce> once, QThread** resumedOn) {
    std::exception_ptr error;
    QUrl url;
    try {
        url = co_await once->wait();
    } catch (...) {
        error = std::current_exception();
    }
    *resumedOn = QThread::currentThread();
    if (error) {
        std::rethrow_exception(error);
    }
    co_return url;
}

TEST(ResumeOnceTest, OfRacingSettlersOnAnyThreadTheFirstWins) {
    const auto once = std::make_shared<ResumeOnce>();
    QThread* resumedOn = nullptr;
    QCoro::Task<TaskOutcome<QUrl>> waiting = captureOutcome(waitOnce(once, &resumedOn));

    std::atomic<int> winners{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> settlers;
    for (int i = 0; i < 8; ++i) {
        settlers.emplace_back([&, i] {
            const bool won =
                i % 2 == 0 ? once->succeed(QUrl(QStringLiteral("vuvovuvad://callback?n=%1").arg(i)))
                           : once->fail(AuthError("failed " + std::to_string(i)));
            if (won) {
                ++winners;
                winner = i;
            }
        });
    }
    for (std::thread& settler : settlers) {
        settler.join();
    }
    EXPECT_EQ(winners, 1);
    // Never resumed inside the settling call: only the event loop resumes it.
    EXPECT_EQ(resumedOn, nullptr);

    const TaskOutcome<QUrl> outcome = QCoro::waitFor(std::move(waiting));
    EXPECT_EQ(resumedOn, QThread::currentThread());
    if (winner % 2 == 0) {
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(*outcome.value, QUrl(QStringLiteral("vuvovuvad://callback?n=%1").arg(winner)));
    } else {
        ASSERT_TRUE(outcome.error);
        try {
            std::rethrow_exception(outcome.error);
        } catch (const AuthError& error) {
            EXPECT_EQ(error.message(), "failed " + std::to_string(winner));
        }
    }
}

TEST(ResumeOnceTest, AnOutcomeBeforeTheWaitIsKept) {
    const auto once = std::make_shared<ResumeOnce>();
    EXPECT_TRUE(once->fail(AuthError("Sign-in was cancelled.")));
    EXPECT_FALSE(once->succeed(QUrl(QStringLiteral("vuvovuvad://callback?code=late"))));
    EXPECT_TRUE(once->isSettled());
    QThread* resumedOn = nullptr;
    const TaskOutcome<QUrl> outcome = QCoro::waitFor(captureOutcome(waitOnce(once, &resumedOn)));
    EXPECT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.value);
}

// --- Whole sign-ins through the browser, the web site, a second copy and the socket --------------

class DeviceAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearFaults();
        server().clearReceived();
        server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, account()});
        ASSERT_EQ(m_guard.terminateIfAlreadyRunning({QStringLiteral("SignInTests")}),
                  SingleInstance::Decision::run);
        QObject::connect(&m_guard, &SingleInstance::callbackReceived, &m_guard,
                         [this](const QUrl& url) { m_auth.deliverCallback(url); });
    }

    static std::string account() { return accountForCurrentTest(); }

    APIClient exchangeClient() {
        // As the auth service builds it: the backend, no bearer token, no expiry callback.
        return APIClient(&m_network, toQString(server().baseURL()), fixedToken(std::nullopt), 60);
    }

    DeviceAuth::Options options() {
        DeviceAuth::Options result;
        result.openBrowser = [this](const QUrl& url) { return m_browser.open(url); };
        result.webBaseURL = toQString(server().baseURL());
        return result;
    }

    // The first copy's error when the sign-in failed with AuthError.
    std::optional<AuthError> authFailure() {
        return failureOf<AuthError>(m_auth.authorize(exchangeClient()));
    }

    const Configuration::InfoDictionaryOverride m_configuration = testConfiguration();
    QNetworkAccessManager m_network;
    VirtualClock m_clock;
    MemoryLogSink m_log;
    QString m_socketPath = freshSocketPath();
    SingleInstance m_guard{m_log, m_socketPath};
    FakeBrowser m_browser{m_network, m_socketPath};
    DeviceAuth m_auth{m_clock, m_log, options()};
};

TEST_F(DeviceAuthTest, SignsInThroughTheBrowserAndExchangesTheCode) {
    const QString customToken = await(m_auth.authorize(exchangeClient()));
    m_browser.waitForHelpers();

    EXPECT_EQ(server().accountForCustomToken(customToken.toStdString()), account());

    // The page asked for: /link with challenge, client and version, in this order.
    ASSERT_EQ(m_browser.opened().size(), 1u);
    const QUrl page = m_browser.opened().front();
    EXPECT_EQ(page.path(), QStringLiteral("/link"));
    const QList<std::pair<QString, QString>> items = QUrlQuery(page).queryItems();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].first, QStringLiteral("challenge"));
    EXPECT_EQ(items[1], std::pair(QStringLiteral("client"), QStringLiteral("mac")));
    EXPECT_EQ(items[2], std::pair(QStringLiteral("v"), QStringLiteral("1.4.2")));
    const QString challenge = items[0].second;

    // The callback went through a second copy, which was told to exit and did so with 0.
    EXPECT_EQ(m_browser.lastStatus(), 302);
    EXPECT_TRUE(m_browser.lastLocation().startsWith("vuvovuvad://callback?code="));
    ASSERT_EQ(m_browser.helperRuns().size(), 1u);
    EXPECT_EQ(m_browser.helperRuns().front().exitCode, 0);
    EXPECT_TRUE(m_browser.helperRuns().front().standardError.isEmpty());

    // The exchange: code and verifier, the verifier answering the challenge, and no
    // Authorization header.
    const auto exchanges = server().received(tokenPath);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges.front().method, "POST");
    EXPECT_EQ(exchanges.front().header("Authorization"), std::nullopt);
    const nlohmann::json body = nlohmann::json::parse(exchanges.front().body);
    ASSERT_EQ(body.size(), 2u);
    const QString code = toQString(body.at("code").get<std::string>());
    const QString verifier = toQString(body.at("codeVerifier").get<std::string>());
    EXPECT_EQ(m_browser.lastLocation(), "vuvovuvad://callback?code=" + code.toUtf8());
    EXPECT_EQ(verifier.size(), 43);
    EXPECT_EQ(DeviceAuth::challenge(verifier), challenge);

    // Nothing secret was logged, here or by the second copy.
    const QString log =
        allLogText(m_log) + QString::fromUtf8(m_browser.helperRuns().front().standardOutput);
    for (const QString& secret : {code, verifier, challenge, customToken}) {
        EXPECT_FALSE(log.contains(secret)) << log.toStdString();
    }
    EXPECT_FALSE(m_auth.isWaitingForCallback());
}

struct CallbackCase {
    const char* name;
    DevServer::LinkMode::Kind mode;
    std::string text;
    std::string expectedMessage;
    std::optional<tern::SignInFailure> expectedFailure;
    friend void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.name; }
};

class DeviceAuthCallbackTest : public DeviceAuthTest,
                               public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(DeviceAuthCallbackTest, EndsWithTheMessageOfItsCallback) {
    const CallbackCase& c = GetParam();
    server().setLinkMode(DevServer::LinkMode{c.mode, account(), c.text});

    const std::optional<AuthError> error = authFailure();
    m_browser.waitForHelpers();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.expectedMessage);
    EXPECT_EQ(error->description(), c.expectedMessage);
    EXPECT_EQ(error->failure(), c.expectedFailure);
    // A refused callback never reaches the exchange.
    EXPECT_TRUE(server().received(tokenPath).empty());
    ASSERT_EQ(m_browser.helperRuns().size(), 1u);
    EXPECT_EQ(m_browser.helperRuns().front().exitCode, 0);
    EXPECT_FALSE(m_auth.isWaitingForCallback());
}

using Kind = DevServer::LinkMode::Kind;
const std::string noAccountMessage = "That sign-in has no Vuvo Vuvad account.";
const std::string noCodeMessage = "Sign-in did not return an authorization code.";
const std::string unreadableMessage = "Sign-in returned an unreadable response.";

INSTANTIATE_TEST_SUITE_P(
    Callbacks, DeviceAuthCallbackTest,
    ::testing::Values(
        CallbackCase{"NoAccount", Kind::noAccount, "", noAccountMessage,
                     tern::SignInFailure::noAccount()},
        CallbackCase{"NoAccountPadded", Kind::error, "  no_account \n", noAccountMessage,
                     tern::SignInFailure::noAccount()},
        CallbackCase{"NoAccountInCapitals", Kind::error, "NO_ACCOUNT", "NO_ACCOUNT",
                     tern::SignInFailure::other("NO_ACCOUNT")},
        CallbackCase{"OtherError", Kind::error, "The link has expired.", "The link has expired.",
                     tern::SignInFailure::other("The link has expired.")},
        CallbackCase{"ErrorWinsOverCode", Kind::errorAndCode, "access_denied", "access_denied",
                     tern::SignInFailure::other("access_denied")},
        // An empty "error" value still counts as the site's answer.
        CallbackCase{"EmptyErrorValue", Kind::rawQuery, "error=&code=abc", "",
                     tern::SignInFailure::other("")},
        CallbackCase{"EmptyCode", Kind::emptyCode, "", noCodeMessage, std::nullopt},
        CallbackCase{"CodeWithoutValue", Kind::rawQuery, "code", noCodeMessage, std::nullopt},
        CallbackCase{"NoCodeItem", Kind::rawQuery, "state=1", noCodeMessage, std::nullopt},
        CallbackCase{"EmptyQuery", Kind::rawQuery, "", noCodeMessage, std::nullopt},
        CallbackCase{"NoQuery", Kind::noQuery, "", unreadableMessage, std::nullopt}),
    [](const ::testing::TestParamInfo<CallbackCase>& param) { return param.param.name; });

TEST_F(DeviceAuthTest, AnErrorItemWithoutAValueDoesNotCount) {
    // "error" with no "=" is no answer of the site; the code after it is used (and refused by
    // the backend, which never issued it).
    server().setLinkMode(DevServer::LinkMode{Kind::rawQuery, account(), "error&code=never-issued"});
    const std::optional<APIError> error = failureOf<APIError>(m_auth.authorize(exchangeClient()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 400);
    const auto exchanges = server().received(tokenPath);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(exchanges.front().body).at("code"), "never-issued");
}

TEST_F(DeviceAuthTest, ExchangeErrorsPassUnchanged) {
    server().injectFaults(tokenPath, DevServer::Fault{.status = 503});
    const std::optional<APIError> error = failureOf<APIError>(m_auth.authorize(exchangeClient()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 503);
    EXPECT_EQ(error->description(), "HTTP 503");
}

TEST_F(DeviceAuthTest, ABrowserThatCannotOpenEndsTheSignIn) {
    DeviceAuth::Options refusing = options();
    refusing.openBrowser = [](const QUrl&) { return false; };
    DeviceAuth auth(m_clock, m_log, refusing);
    const std::optional<AuthError> error = failureOf<AuthError>(auth.authorize(exchangeClient()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Could not open the sign-in window.");
    EXPECT_EQ(m_clock.pendingSleeps(), 0u);
}

// --- Waiting for the callback: cancel, time-out, late and repeated callbacks ---------------------

// A browser that shows nothing: the test delivers (or withholds) the callback itself.
class DeviceAuthWaitTest : public ::testing::Test {
protected:
    DeviceAuthWaitTest() {
        DeviceAuth::Options options;
        options.openBrowser = [this](const QUrl&) {
            ++m_opened;
            return true;
        };
        options.webBaseURL = toQString(server().baseURL());
        m_auth = std::make_unique<DeviceAuth>(m_clock, m_log, options);
    }

    APIClient exchangeClient() {
        return APIClient(&m_network, toQString(server().baseURL()), fixedToken(std::nullopt), 60);
    }

    // Starts a sign-in and runs the loop until it waits for its callback.
    QCoro::Task<TaskOutcome<QString>> start(std::stop_token stop = {}) {
        QCoro::Task<TaskOutcome<QString>> task =
            captureOutcome(m_auth->authorize(exchangeClient(), stop));
        EXPECT_TRUE(m_auth->isWaitingForCallback());
        return task;
    }

    static std::string authMessage(const TaskOutcome<QString>& outcome) {
        try {
            if (outcome.error) {
                std::rethrow_exception(outcome.error);
            }
        } catch (const AuthError& error) {
            return error.message();
        } catch (const std::exception& error) {
            return std::string("other error: ") + error.what();
        }
        return "succeeded";
    }

    const Configuration::InfoDictionaryOverride m_configuration = testConfiguration();
    QNetworkAccessManager m_network;
    VirtualClock m_clock;
    MemoryLogSink m_log;
    int m_opened = 0;
    std::unique_ptr<DeviceAuth> m_auth;
};

TEST_F(DeviceAuthWaitTest, CancelEndsTheWait) {
    EXPECT_FALSE(m_auth->cancelSignIn());
    auto task = start();
    EXPECT_TRUE(m_auth->cancelSignIn());
    EXPECT_FALSE(m_auth->cancelSignIn());
    // A callback after the cancel is too late.
    EXPECT_FALSE(m_auth->deliverCallback(QUrl(QStringLiteral("vuvovuvad://callback?code=late"))));
    const TaskOutcome<QString> outcome = QCoro::waitFor(std::move(task));
    EXPECT_EQ(authMessage(outcome), "Sign-in was cancelled.");
    EXPECT_FALSE(m_auth->isWaitingForCallback());
    EXPECT_EQ(m_clock.pendingSleeps(), 0u);
    EXPECT_EQ(m_opened, 1);
}

TEST_F(DeviceAuthWaitTest, EndsWithoutAResponseAfterTenMinutes) {
    auto task = start();
    m_clock.advance(DeviceAuth::responseTimeout - 1ns);
    QTest::qWait(10);
    EXPECT_TRUE(m_auth->isWaitingForCallback());

    m_clock.advance(1ns);
    const TaskOutcome<QString> outcome = QCoro::waitFor(std::move(task));
    EXPECT_EQ(authMessage(outcome), "Sign-in ended without a response.");
    EXPECT_EQ(m_clock.sleepLog(), std::vector<Clock::Duration>{DeviceAuth::responseTimeout});
    EXPECT_FALSE(m_auth->deliverCallback(QUrl(QStringLiteral("vuvovuvad://callback?code=late"))));
}

TEST_F(DeviceAuthWaitTest, OnlyTheFirstCallbackCounts) {
    auto task = start();
    EXPECT_TRUE(m_auth->deliverCallback(QUrl(QStringLiteral("vuvovuvad://callback?error=first"))));
    EXPECT_FALSE(
        m_auth->deliverCallback(QUrl(QStringLiteral("vuvovuvad://callback?error=second"))));
    EXPECT_FALSE(m_auth->cancelSignIn());
    const TaskOutcome<QString> outcome = QCoro::waitFor(std::move(task));
    EXPECT_EQ(authMessage(outcome), "first");
    // The time-out was stopped along with the wait.
    EXPECT_EQ(m_clock.pendingSleeps(), 0u);
}

TEST_F(DeviceAuthWaitTest, CallbacksWithoutAWaitingSignInAreIgnored) {
    EXPECT_FALSE(m_auth->deliverCallback(QUrl(QStringLiteral("vuvovuvad://callback?code=x"))));
    auto task = start();
    // Only the agent's own scheme is a callback.
    EXPECT_FALSE(m_auth->deliverCallback(QUrl(QStringLiteral("https://callback?code=x"))));
    EXPECT_TRUE(m_auth->isWaitingForCallback());
    m_auth->cancelSignIn();
    QCoro::waitFor(std::move(task));
    const QStringList lines = m_log.messages(QStringLiteral("auth"));
    EXPECT_EQ(lines.size(), 2);
    EXPECT_FALSE(allLogText(m_log).contains(u"code=x"));
}

TEST_F(DeviceAuthWaitTest, AStopEndsTheWaitWithCancellation) {
    std::stop_source stop;
    auto task = start(stop.get_token());
    stop.request_stop();
    const TaskOutcome<QString> outcome = QCoro::waitFor(std::move(task));
    ASSERT_TRUE(outcome.error);
    EXPECT_THROW(std::rethrow_exception(outcome.error), tern::CancellationError);
    EXPECT_FALSE(m_auth->isWaitingForCallback());
}

TEST_F(DeviceAuthWaitTest, OneSignInAtATime) {
    auto first = start();
    const TaskOutcome<QString> second =
        QCoro::waitFor(captureOutcome(m_auth->authorize(exchangeClient())));
    EXPECT_EQ(authMessage(second), "A sign-in is already waiting for the browser.");
    EXPECT_TRUE(m_auth->isWaitingForCallback());
    m_auth->cancelSignIn();
    EXPECT_EQ(authMessage(QCoro::waitFor(std::move(first))), "Sign-in was cancelled.");
}

} // namespace
} // namespace vuvo::testing
