#include "VuvoVuvad/auth/DeviceAuth.h"
#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "core/support/CancellationError.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/EnvironmentOverride.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/SignInTesting.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUrlQuery>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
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

TEST(DeviceAuthPiecesTest, StatesAreFreshUnpaddedBase64URL) {
    std::set<QString> states;
    for (int round = 0; round < 20; ++round) {
        const QString state = DeviceAuth::makeState();
        EXPECT_EQ(state.size(), 22);
        EXPECT_TRUE(isBase64URL(state)) << state.toStdString();
        EXPECT_EQ(QByteArray::fromBase64(state.toLatin1(), QByteArray::Base64UrlEncoding).size(),
                  16);
        states.insert(state);
    }
    EXPECT_EQ(states.size(), 20u);
}

TEST(DeviceAuthPiecesTest, SignInURLHasItsItemsInOrder) {
    EXPECT_EQ(DeviceAuth::signInURL(QStringLiteral("https://web.example.test"),
                                    QStringLiteral("abc-_123"), QStringLiteral("1.4.2"),
                                    QStringLiteral("st-_9"))
                  .toString(QUrl::FullyEncoded),
              QStringLiteral("https://web.example.test/link?challenge=abc-_123&client=mac&v=1.4.2"
                             "&state=st-_9"));
    // Query values are escaped; "+" in particular would read as a space.
    EXPECT_EQ(
        DeviceAuth::signInURL(QStringLiteral("https://127.0.0.1:8443"), QStringLiteral("c"),
                              QStringLiteral("2.0+beta 1&x=y"), QStringLiteral("a+b"))
            .toString(QUrl::FullyEncoded),
        QStringLiteral("https://127.0.0.1:8443/link?challenge=c&client=mac&v=2.0%2Bbeta%201%26x%"
                       "3Dy&state=a%2Bb"));

    for (const QString& base : {QString(), QStringLiteral("not a url"), QStringLiteral("https://"),
                                QStringLiteral("https://web.test?x=1")}) {
        try {
            DeviceAuth::signInURL(base, QStringLiteral("c"), QStringLiteral("1"),
                                  QStringLiteral("s"));
            ADD_FAILURE() << "built a URL from " << base.toStdString();
        } catch (const AuthError& error) {
            EXPECT_EQ(error.message(), "Could not build the sign-in URL.");
            EXPECT_EQ(error.failure(), std::nullopt);
        }
    }
}

TEST(DeviceAuthPiecesTest, CallbackStateIsTheFirstStateItem) {
    const auto state = [](const char* callback) {
        const std::optional<QString> found =
            DeviceAuth::callbackState(QUrl(QString::fromLatin1(callback), QUrl::StrictMode));
        return found ? found->toStdString() : std::string("none");
    };
    EXPECT_EQ(state("vuvovuvad://callback?code=c&state=abc"), "abc");
    EXPECT_EQ(state("vuvovuvad://callback?state=a%2Bb&code=c"), "a+b");
    EXPECT_EQ(state("vuvovuvad://callback?state=one&state=two"), "one");
    EXPECT_EQ(state("vuvovuvad://callback?code=c&state="), "");
    EXPECT_EQ(state("vuvovuvad://callback?code=c&state"), "");
    EXPECT_EQ(state("vuvovuvad://callback?code=c&states=x"), "none");
    EXPECT_EQ(state("vuvovuvad://callback?code=c"), "none");
    EXPECT_EQ(state("vuvovuvad://callback"), "none");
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

    // The page asked for: /link with challenge, client, version and state, in this order.
    ASSERT_EQ(m_browser.opened().size(), 1u);
    const QUrl page = m_browser.opened().front();
    EXPECT_EQ(page.path(), QStringLiteral("/link"));
    const QList<std::pair<QString, QString>> items = QUrlQuery(page).queryItems();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0].first, QStringLiteral("challenge"));
    EXPECT_EQ(items[1], std::pair(QStringLiteral("client"), QStringLiteral("mac")));
    EXPECT_EQ(items[2], std::pair(QStringLiteral("v"), QStringLiteral("1.4.2")));
    EXPECT_EQ(items[3].first, QStringLiteral("state"));
    const QString challenge = items[0].second;
    const QString state = items[3].second;
    EXPECT_EQ(state.size(), 22);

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
    // The site echoed the state, which the sign-in checked.
    EXPECT_EQ(m_browser.lastLocation(),
              "vuvovuvad://callback?code=" + code.toUtf8() + "&state=" + state.toUtf8());
    EXPECT_EQ(verifier.size(), 43);
    EXPECT_EQ(DeviceAuth::challenge(verifier), challenge);

    // Nothing secret was logged, here or by the second copy.
    const QString log =
        allLogText(m_log) + QString::fromUtf8(m_browser.helperRuns().front().standardOutput);
    for (const QString& secret : {code, verifier, challenge, state, customToken}) {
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
        CallbackCase{"NoCodeItem", Kind::rawQuery, "other=1", noCodeMessage, std::nullopt},
        CallbackCase{"EmptyQuery", Kind::rawQuery, "", noCodeMessage, std::nullopt},
        CallbackCase{"NoQuery", Kind::noQuery, "", unreadableMessage, std::nullopt}),
    [](const ::testing::TestParamInfo<CallbackCase>& param) { return param.param.name; });

TEST_F(DeviceAuthTest, ASiteThatDoesNotEchoTheStateStillSignsIn) {
    DevServer::LinkMode mode{Kind::signIn, account()};
    mode.echoState = false;
    server().setLinkMode(mode);
    const QString customToken = await(m_auth.authorize(exchangeClient()));
    m_browser.waitForHelpers();
    EXPECT_EQ(server().accountForCustomToken(customToken.toStdString()), account());
    EXPECT_FALSE(m_browser.lastLocation().contains("state"));
}

// Another program of the machine starts second copies with callbacks it made up, while a real
// sign-in waits for the browser.
TEST_F(DeviceAuthTest, AForgedCallbackThroughASecondCopyLeavesTheSignInWaiting) {
    std::vector<QUrl> pages;
    DeviceAuth::Options holding = options();
    holding.openBrowser = [&pages](const QUrl& url) {
        pages.push_back(url);
        return true;
    };
    DeviceAuth auth(m_clock, m_log, holding);
    QObject::disconnect(&m_guard, &SingleInstance::callbackReceived, nullptr, nullptr);
    QObject::connect(&m_guard, &SingleInstance::callbackReceived, &m_guard,
                     [&auth](const QUrl& url) { auth.deliverCallback(url); });
    QSignalSpy callbacks(&m_guard, &SingleInstance::callbackReceived);

    QCoro::Task<TaskOutcome<QString>> signIn = captureOutcome(auth.authorize(exchangeClient()));
    ASSERT_TRUE(auth.isWaitingForCallback());
    ASSERT_EQ(pages.size(), 1u);

    for (const QString& forged : {QStringLiteral("vuvovuvad://callback?code=forged-code&state=x"),
                                  QStringLiteral("vuvovuvad://callback?error=forged&state=")}) {
        const HelperRun run = runHelper(m_socketPath, {forged});
        EXPECT_EQ(run.exitCode, 0);
    }
    ASSERT_TRUE(QTest::qWaitFor([&callbacks] { return callbacks.size() == 2; }, 5000));
    EXPECT_TRUE(auth.isWaitingForCallback());
    EXPECT_EQ(m_log.messages(QStringLiteral("auth")),
              QStringList(2, QStringLiteral("sign-in: ignored a callback whose state is not this "
                                            "sign-in's; still waiting")));
    EXPECT_FALSE(allLogText(m_log).contains(u"forged"));

    // The site's own answer still gets through and signs in.
    m_browser.open(pages.front());
    const TaskOutcome<QString> outcome = QCoro::waitFor(std::move(signIn));
    m_browser.waitForHelpers();
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(server().accountForCustomToken(outcome.value->toStdString()), account());
    const auto exchanges = server().received(tokenPath);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_NE(nlohmann::json::parse(exchanges.front().body).at("code"), "forged-code");
}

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

// --- The real browser launcher: the address stays off its command line ---------------------------

// Stands in for $BROWSER: notes its command line and copies the page it was given, as a browser
// reads it when it starts.
class DeviceAuthLauncherTest : public DeviceAuthTest {
protected:
    void SetUp() override {
        DeviceAuthTest::SetUp();
        const QString script = root() + QStringLiteral("/browser");
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n"
                   "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } "
                   "> \"$0.command.part\"\n"
                   "case \"$1\" in file://*) cat \"${1#file://}\" > \"$0.page\";; esac\n"
                   "mv \"$0.command.part\" \"$0.command\"\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner));
        m_browser.emplace("BROWSER", QFile::encodeName(script));
    }

    void TearDown() override {
        m_browser.reset();
        DeviceAuthTest::TearDown();
    }

    QString root() const { return QString::fromStdString(m_root.path().string()); }

    // The launcher's command line, one word a line, once it has run.
    QStringList commandLine() const {
        const QString record = root() + QStringLiteral("/browser.command");
        if (!QTest::qWaitFor([&record] { return QFileInfo::exists(record); }, 10000)) {
            ADD_FAILURE() << "the browser was not started";
            return {};
        }
        QFile file(record);
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    // The address the page the browser was given sends it to.
    QUrl pageTarget() const {
        QFile file(root() + QStringLiteral("/browser.page"));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        static const QRegularExpression link(
            QStringLiteral("<a id=\"continue\" href=\"([^\"]*)\""));
        const QRegularExpressionMatch match = link.match(QString::fromUtf8(file.readAll()));
        return match.hasMatch()
                   ? QUrl(match.captured(1).replace(QStringLiteral("&amp;"), QStringLiteral("&")),
                          QUrl::StrictMode)
                   : QUrl();
    }

    // What the browser gets from the site for `page`: the Location of its redirect.
    QUrl redirectOf(const QUrl& page) {
        QNetworkRequest request(page);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        const std::unique_ptr<QNetworkReply> reply(m_network.get(request));
        EXPECT_TRUE(QTest::qWaitFor([&reply] { return reply->isFinished(); }, 10000));
        return QUrl::fromEncoded(reply->rawHeader("Location"), QUrl::StrictMode);
    }

    DeviceAuth::Options defaultOpener() {
        DeviceAuth::Options result = options();
        result.openBrowser = nullptr;
        return result;
    }

    tern::testing::TemporaryDirectory m_root;
    std::optional<EnvironmentOverride> m_browser;
};

mode_t modeOf(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST_F(DeviceAuthLauncherTest, TheBrowserIsGivenAPrivatePageInsteadOfTheAddress) {
    DeviceAuth auth(m_clock, m_log, defaultOpener());
    QCoro::Task<TaskOutcome<QString>> signIn = captureOutcome(auth.authorize(exchangeClient()));
    ASSERT_TRUE(auth.isWaitingForCallback());

    // The command line, which every local user can read, names only a file.
    const QStringList command = commandLine();
    ASSERT_EQ(command.size(), 2);
    const QUrl given(command[1], QUrl::StrictMode);
    ASSERT_TRUE(given.isLocalFile()) << command[1].toStdString();
    EXPECT_FALSE(given.hasQuery());
    const QString page = given.toLocalFile();
    EXPECT_TRUE(page.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + u'/'));

    // The file holds the address, for this user alone.
    const QUrl target = pageTarget();
    ASSERT_EQ(target.path(), QStringLiteral("/link"));
    const QUrlQuery query(target);
    const QString challenge = query.queryItemValue(QStringLiteral("challenge"));
    const QString state = query.queryItemValue(QStringLiteral("state"));
    ASSERT_EQ(challenge.size(), 43);
    ASSERT_EQ(state.size(), 22);
    for (const QString& word : command) {
        EXPECT_FALSE(word.contains(challenge) || word.contains(state) || word.contains(u"link"))
            << word.toStdString();
    }
    EXPECT_EQ(modeOf(page), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(page).absolutePath()), 0700u);

    // The browser follows the page and the site's answer signs in; then the page is gone.
    EXPECT_TRUE(auth.deliverCallback(redirectOf(target)));
    const TaskOutcome<QString> outcome = QCoro::waitFor(std::move(signIn));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(server().accountForCustomToken(outcome.value->toStdString()), account());
    EXPECT_FALSE(QFileInfo::exists(page));
}

TEST_F(DeviceAuthLauncherTest, ThePageIsRemovedWhenTheSignInIsCancelled) {
    DeviceAuth auth(m_clock, m_log, defaultOpener());
    QCoro::Task<TaskOutcome<QString>> signIn = captureOutcome(auth.authorize(exchangeClient()));
    const QStringList command = commandLine();
    ASSERT_EQ(command.size(), 2);
    const QString page = QUrl(command[1], QUrl::StrictMode).toLocalFile();
    ASSERT_TRUE(QFileInfo::exists(page));

    EXPECT_TRUE(auth.cancelSignIn());
    QCoro::waitFor(std::move(signIn));
    EXPECT_FALSE(QFileInfo::exists(page));
}

// --- Waiting for the callback: cancel, time-out, late and repeated callbacks ---------------------

// A browser that shows nothing: the test delivers (or withholds) the callback itself.
class DeviceAuthWaitTest : public ::testing::Test {
protected:
    DeviceAuthWaitTest() {
        DeviceAuth::Options options;
        options.openBrowser = [this](const QUrl& url) {
            ++m_opened;
            m_pages.push_back(url);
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
    // The state the last page was opened with.
    QString lastState() const {
        return m_pages.empty() ? QString()
                               : QUrlQuery(m_pages.back()).queryItemValue(QStringLiteral("state"));
    }

    MemoryLogSink m_log;
    int m_opened = 0;
    std::vector<QUrl> m_pages;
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

TEST_F(DeviceAuthWaitTest, ACallbackWithAnotherStateIsIgnored) {
    auto task = start();
    const QString state = lastState();
    ASSERT_EQ(state.size(), 22);
    QString lower = state.toLower();
    if (lower == state) {
        lower = state.toUpper();
    }
    const QStringList forged{
        QStringLiteral("code=x&state=wrong"),
        QStringLiteral("error=access_denied&state=wrong"),
        QStringLiteral("code=x&state="),
        QStringLiteral("code=x&state"),
        QStringLiteral("code=x&state=") + state + QStringLiteral("x"),
        QStringLiteral("code=x&state=") + state.left(21),
        QStringLiteral("code=x&state=") + lower,
        // Only the first "state" counts.
        QStringLiteral("code=x&state=wrong&state=") + state,
    };
    for (const QString& query : forged) {
        EXPECT_FALSE(m_auth->deliverCallback(QUrl(QStringLiteral("vuvovuvad://callback?") + query)))
            << query.toStdString();
        EXPECT_TRUE(m_auth->isWaitingForCallback()) << query.toStdString();
    }
    EXPECT_EQ(m_log.messages(QStringLiteral("auth")).size(), forged.size());
    EXPECT_FALSE(allLogText(m_log).contains(u"wrong"));
    EXPECT_FALSE(allLogText(m_log).contains(state));

    // The sign-in's own state is taken, and the time-out still runs meanwhile.
    EXPECT_EQ(m_clock.pendingSleeps(), 1u);
    EXPECT_TRUE(m_auth->deliverCallback(
        QUrl(QStringLiteral("vuvovuvad://callback?error=first&state=") + state)));
    EXPECT_EQ(authMessage(QCoro::waitFor(std::move(task))), "first");
}

TEST_F(DeviceAuthWaitTest, ACallbackWithoutStateIsTakenAsBefore) {
    auto task = start();
    EXPECT_TRUE(m_auth->deliverCallback(QUrl(QStringLiteral("vuvovuvad://callback?error=legacy"))));
    EXPECT_EQ(authMessage(QCoro::waitFor(std::move(task))), "legacy");
    EXPECT_TRUE(m_log.messages(QStringLiteral("auth")).isEmpty());
}

TEST_F(DeviceAuthWaitTest, EachSignInHasAStateOfItsOwn) {
    auto first = start();
    const QString firstState = lastState();
    m_auth->cancelSignIn();
    QCoro::waitFor(std::move(first));
    auto second = start();
    EXPECT_NE(lastState(), firstState);
    // The first sign-in's state is no good for the second.
    EXPECT_FALSE(m_auth->deliverCallback(
        QUrl(QStringLiteral("vuvovuvad://callback?error=late&state=") + firstState)));
    EXPECT_TRUE(m_auth->isWaitingForCallback());
    m_auth->cancelSignIn();
    EXPECT_EQ(authMessage(QCoro::waitFor(std::move(second))), "Sign-in was cancelled.");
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
