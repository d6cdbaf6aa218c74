#include "VuvoVuvad/auth/AuthService.h"
#include "VuvoVuvad/auth/Session.h"
#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/platform/KeychainStore.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "tests/app/support/AuthTesting.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/KeychainTesting.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vuvo {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;
using testing::await;
using testing::server;

constexpr std::chrono::seconds idTokenLifetime{3600};

QString serviceForCurrentTest() {
    return KeychainStore::sessionService(QStringLiteral("com.vuvovuvad.tests.") +
                                         QString::fromStdString(testing::accountForCurrentTest()));
}

QString baseURL() {
    return QString::fromStdString(server().baseURL());
}

class AuthServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearFaults();
        server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, m_account, {}});
        server().setProfile(m_account, {});
    }

    void TearDown() override {
        server().clearFaults();
        server().setLinkMode(DevServer::LinkMode{});
    }

    AuthService::Options options() {
        AuthService::Options options;
        options.apiBaseURL = baseURL();
        options.webBaseURL = baseURL();
        options.identityEndpoints = FirebaseIdentity::Endpoints{baseURL(), baseURL()};
        options.openBrowser = m_browser.opener();
        options.openAccountPage = [this](const QUrl& url) {
            m_accountPages.push_back(url);
            return true;
        };
        return options;
    }

    // A service over `store` and the settings file of the test whose stored session has been
    // read.
    std::unique_ptr<AuthService> makeService(SecretStore& store,
                                             std::optional<AuthService::Options> custom = {}) {
        auto service = std::make_unique<AuthService>(store, m_settings, &m_network, m_clock, m_log,
                                                     custom ? std::move(*custom) : options());
        m_browser.deliverTo(*service);
        await(service->waitForStoredSession());
        return service;
    }

    static void signIn(AuthService& service) {
        await(service.signIn());
        ASSERT_TRUE(service.isSignedIn())
            << service.lastError().value_or(QStringLiteral("no error")).toStdString();
    }

    std::optional<Session> storedSession() {
        KeychainStore fresh(m_keychain.service());
        const std::optional<QString> text = await(fresh.read(QStringLiteral("session")));
        return text ? std::optional(Session::fromJSONText(*text)) : std::nullopt;
    }

    void store(const Session& session) {
        await(m_keychain.write(QStringLiteral("session"), session.toJSONText()));
    }

    static std::size_t refreshRequests() { return server().received("/v1/token").size(); }

    // Whether the backend accepts the token as the account's bearer token.
    bool backendAccepts(const QString& token) {
        const APIClient api(&m_network, baseURL(), testing::fixedToken(token), 30);
        try {
            await(api.send(QStringLiteral("/api/v1/profile"), QStringLiteral("GET")));
            return true;
        } catch (const APIError&) {
            return false;
        }
    }

    QStringList authLog() const { return m_log.messages(QStringLiteral("auth")); }

    // The sign-out mark as the next launch finds it in the settings file.
    bool signedOutMark() const {
        return SettingsStore(m_settings.fileName())
            .boolean(SessionStore::Key::signedOut)
            .value_or(false);
    }

    std::string m_account = testing::accountForCurrentTest();
    tern::testing::TemporaryDirectory m_directory;
    SettingsStore m_settings{QString::fromStdString((m_directory / "settings.conf").string())};
    VirtualClock m_clock;
    MemoryLogSink m_log;
    QNetworkAccessManager m_network;
    testing::FakeBrowser m_browser{m_network};
    std::vector<QUrl> m_accountPages;
    KeychainStore m_keychain{serviceForCurrentTest()};
};

TEST_F(AuthServiceTest, SignInKeepsTheSessionAndShowsTheAccount) {
    server().setProfile(m_account, {"uid-fake-1", "someone@example.test", "fake-handle"});
    const auto service = makeService(m_keychain);
    ASSERT_FALSE(service->isSignedIn());
    QSignalSpy signedIn(service.get(), &AuthService::isSignedInChanged);
    QSignalSpy signingIn(service.get(), &AuthService::isSigningInChanged);
    QSignalSpy email(service.get(), &AuthService::accountEmailChanged);

    signIn(*service);

    EXPECT_EQ(service->accountEmail(), QStringLiteral("someone@example.test"));
    EXPECT_EQ(service->accountHandle(), QStringLiteral("fake-handle"));
    EXPECT_EQ(service->accountUid(), QStringLiteral("uid-fake-1"));
    EXPECT_FALSE(service->isSigningIn());
    EXPECT_EQ(service->lastError(), std::nullopt);
    EXPECT_FALSE(service->needsAccount());
    EXPECT_EQ(service->property("accountEmail").value<std::optional<QString>>(),
              QStringLiteral("someone@example.test"));
    EXPECT_TRUE(service->property("isSignedIn").toBool());
    ASSERT_EQ(signedIn.count(), 1);
    EXPECT_EQ(signedIn.at(0).at(0).toBool(), true);
    ASSERT_EQ(signingIn.count(), 2);
    EXPECT_EQ(signingIn.at(0).at(0).toBool(), true);
    EXPECT_EQ(signingIn.at(1).at(0).toBool(), false);
    EXPECT_EQ(email.count(), 1);

    // The browser was sent to the web site's sign-in page with a challenge, never the verifier.
    ASSERT_EQ(m_browser.openedPages().size(), 1u);
    const QUrl page = m_browser.openedPages().front();
    EXPECT_EQ(page.path(), QStringLiteral("/link"));
    const QUrlQuery query(page);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("challenge")).size(), 43);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("client")), QStringLiteral("mac"));

    const std::optional<Session> stored = storedSession();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isUsable());
    EXPECT_EQ(stored->uid, QStringLiteral("uid-fake-1"));
    EXPECT_EQ(stored->email, QStringLiteral("someone@example.test"));
    EXPECT_EQ(stored->handle, QStringLiteral("fake-handle"));

    EXPECT_EQ(authLog(),
              (QStringList{QStringLiteral("sign-in: opening browser"),
                           QStringLiteral("sign-in: got custom token, exchanging for an ID token"),
                           QStringLiteral("sign-in: succeeded")}));
}

TEST_F(AuthServiceTest, ProfileFillsOnlyWhatItHas) {
    struct Case {
        const char* name;
        DevServer::ProfileFields profile;
        bool profileFails;
        std::optional<QString> email;
        std::optional<QString> handle;
        Session stored; // refresh token aside
        // The profile names another account than the session before (one log line more).
        bool anotherAccount;
    };
    const Session none{};
    const std::vector<Case> cases{
        {"an empty handle and no email of the same account change nothing shown",
         {"uid-before", std::nullopt, ""},
         false,
         QStringLiteral("before@example.test"),
         QStringLiteral("before-handle"),
         Session{{}, QStringLiteral("uid-before"), std::nullopt, std::nullopt},
         false},
        // The address shown must not be the one of the account before.
        {"an empty handle and no email of another account clear what was shown",
         {"uid-fake-2", std::nullopt, ""},
         false,
         std::nullopt,
         std::nullopt,
         Session{{}, QStringLiteral("uid-fake-2"), std::nullopt, std::nullopt},
         true},
        {"a handle alone",
         {std::nullopt, std::nullopt, "new-handle"},
         false,
         QStringLiteral("before@example.test"),
         QStringLiteral("new-handle"),
         Session{{}, std::nullopt, std::nullopt, QStringLiteral("new-handle")},
         false},
        {"a failed profile is ignored",
         {"uid-fake-3", "new@example.test", "new-handle"},
         true,
         QStringLiteral("before@example.test"),
         QStringLiteral("before-handle"),
         none,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What an earlier run showed: the stored session of another sign-in.
        store(Session{QStringLiteral("fake-stale-refresh"), QStringLiteral("uid-before"),
                      QStringLiteral("before@example.test"), QStringLiteral("before-handle")});
        server().setProfile(m_account, c.profile);
        if (c.profileFails) {
            server().injectFaults("/api/v1/profile", DevServer::Fault{.status = 500});
        }
        const auto service = makeService(m_keychain);
        ASSERT_EQ(service->accountHandle(), QStringLiteral("before-handle"));
        m_log.clear();

        signIn(*service);

        EXPECT_EQ(service->accountEmail(), c.email);
        EXPECT_EQ(service->accountHandle(), c.handle);
        const std::optional<Session> stored = storedSession();
        ASSERT_TRUE(stored);
        EXPECT_NE(stored->refreshToken, QStringLiteral("fake-stale-refresh"));
        EXPECT_TRUE(stored->isUsable());
        EXPECT_EQ(stored->uid, c.stored.uid);
        EXPECT_EQ(stored->email, c.stored.email);
        EXPECT_EQ(stored->handle, c.stored.handle);
        // A failed profile leaves no trace in the log.
        EXPECT_EQ(authLog().size(), c.anotherAccount ? 4 : 3);
        EXPECT_EQ(service->accountChangeNotice().has_value(), c.anotherAccount);
        server().clearFaults();
    }
}

TEST_F(AuthServiceTest, NoAccountSendsTheUserToTheWebsite) {
    server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::noAccount, m_account, {}});
    const auto service = makeService(m_keychain);

    await(service->signIn());

    EXPECT_FALSE(service->isSignedIn());
    EXPECT_FALSE(service->isSigningIn());
    EXPECT_TRUE(service->needsAccount());
    EXPECT_EQ(service->lastError(), QStringLiteral("That sign-in has no Vuvo Vuvad account."));
    EXPECT_EQ(m_accountPages, std::vector<QUrl>{QUrl(baseURL())});
    EXPECT_EQ(storedSession(), std::nullopt);
    const std::vector<MemoryLogSink::Entry> expected{
        {LogLevel::info, QStringLiteral("auth"), QStringLiteral("sign-in: opening browser")},
        {LogLevel::notice, QStringLiteral("auth"),
         QStringLiteral("sign-in: no account for that identity; opening the website")}};
    EXPECT_EQ(m_log.entries(), expected);

    // The next attempt starts afresh.
    server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, m_account, {}});
    signIn(*service);
    EXPECT_FALSE(service->needsAccount());
    EXPECT_EQ(service->lastError(), std::nullopt);
}

TEST_F(AuthServiceTest, FailedSignInsAreReportedAndStoreNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::string& account)> arrange;
        QString lastError;
    };
    const std::vector<Case> cases{
        {"the web site refuses",
         [](const std::string& account) {
             server().setLinkMode(
                 DevServer::LinkMode{DevServer::LinkMode::Kind::error, account, "access_denied"});
         },
         QStringLiteral("access_denied")},
        {"the code exchange fails",
         [](const std::string&) {
             server().injectFaults("/api/v1/auth/device/token", DevServer::Fault{.status = 503});
         },
         QStringLiteral("HTTP 503")},
        {"the identity provider refuses the account",
         [](const std::string& account) { server().setAccountDisabled(account, true); },
         QStringLiteral("USER_DISABLED")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, m_account, {}});
        server().setAccountDisabled(m_account, false);
        c.arrange(m_account);
        const auto service = makeService(m_keychain);
        m_log.clear();

        await(service->signIn());

        EXPECT_FALSE(service->isSignedIn());
        EXPECT_FALSE(service->isSigningIn());
        EXPECT_FALSE(service->needsAccount());
        EXPECT_EQ(service->lastError(), c.lastError);
        EXPECT_TRUE(m_accountPages.empty());
        EXPECT_EQ(storedSession(), std::nullopt);
        ASSERT_FALSE(m_log.entries().empty());
        EXPECT_EQ(m_log.entries().back(),
                  (MemoryLogSink::Entry{LogLevel::error, QStringLiteral("auth"),
                                        QStringLiteral("sign-in FAILED: ") + c.lastError}));
        server().clearFaults();
    }
    server().setAccountDisabled(m_account, false);
}

TEST_F(AuthServiceTest, CancelEndsTheSignInThatWaitsForTheBrowser) {
    m_browser.setFollowing(false);
    const auto service = makeService(m_keychain);
    EXPECT_FALSE(service->cancelSignIn());

    QCoro::Task<void> running = service->signIn();
    ASSERT_TRUE(service->isSigningIn());
    ASSERT_TRUE(service->isWaitingForCallback());
    // A second sign-in while one runs does nothing.
    QCoro::Task<void> second = service->signIn();
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(m_browser.openedPages().size(), 1u);

    EXPECT_TRUE(service->cancelSignIn());
    await(std::move(running));

    EXPECT_FALSE(service->isSigningIn());
    EXPECT_FALSE(service->isSignedIn());
    EXPECT_EQ(service->lastError(), QStringLiteral("Sign-in was cancelled."));
    EXPECT_EQ(authLog().back(), QStringLiteral("sign-in FAILED: Sign-in was cancelled."));
    EXPECT_FALSE(service->cancelSignIn());
}

TEST_F(AuthServiceTest, HandsOutTheCachedTokenUntilSixtySecondsAreLeft) {
    const auto service = makeService(m_keychain);
    signIn(*service);
    const std::size_t before = refreshRequests();

    const std::optional<QString> first = await(service->currentToken());
    ASSERT_TRUE(first);
    m_clock.advance(idTokenLifetime - 61s);
    EXPECT_EQ(await(service->currentToken()), first);
    EXPECT_EQ(refreshRequests(), before);

    m_clock.advance(1s);
    const std::optional<QString> refreshed = await(service->currentToken());
    ASSERT_TRUE(refreshed);
    EXPECT_NE(refreshed, first);
    EXPECT_EQ(refreshRequests(), before + 1);
    EXPECT_TRUE(backendAccepts(*refreshed));
    // The fresh token is cached in turn.
    EXPECT_EQ(await(service->currentToken()), refreshed);
    EXPECT_EQ(refreshRequests(), before + 1);
}

TEST_F(AuthServiceTest, ConcurrentCallersShareOneRefresh) {
    const auto service = makeService(m_keychain);
    signIn(*service);
    m_clock.advance(idTokenLifetime);
    const std::size_t before = refreshRequests();

    std::vector<QCoro::Task<std::optional<QString>>> callers;
    for (int i = 0; i < 5; ++i) {
        callers.push_back(service->currentToken());
    }
    std::vector<std::optional<QString>> tokens;
    for (auto& caller : callers) {
        tokens.push_back(await(std::move(caller)));
    }

    EXPECT_EQ(refreshRequests(), before + 1);
    ASSERT_TRUE(tokens.front());
    for (const auto& token : tokens) {
        EXPECT_EQ(token, tokens.front());
    }
    EXPECT_TRUE(backendAccepts(*tokens.front()));
    // The refresh token the provider returned replaced the stored one; the rest stayed.
    ASSERT_TRUE(storedSession());
    EXPECT_TRUE(storedSession()->isUsable());
}

TEST_F(AuthServiceTest, RevokedSessionsSignOut) {
    struct Case {
        const char* name;
        std::function<void(const std::string& account)> revoke;
    };
    const std::vector<Case> cases{
        {"TOKEN_EXPIRED", [](const std::string& account) { server().revokeSessions(account); }},
        {"USER_DISABLED",
         [](const std::string& account) { server().setAccountDisabled(account, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().setAccountDisabled(m_account, false);
        const auto service = makeService(m_keychain);
        signIn(*service);
        m_clock.advance(idTokenLifetime);
        c.revoke(m_account);
        m_log.clear();

        EXPECT_EQ(await(service->currentToken()), std::nullopt);

        EXPECT_FALSE(service->isSignedIn());
        EXPECT_EQ(service->accountEmail(), std::nullopt);
        EXPECT_EQ(authLog(), QStringList{QStringLiteral("session revoked by server; signing out")});
        EXPECT_EQ(storedSession(), std::nullopt);
        EXPECT_EQ(await(service->currentToken()), std::nullopt);
    }
    server().setAccountDisabled(m_account, false);
}

TEST_F(AuthServiceTest, PassingRefreshFailuresKeepTheSession) {
    struct Case {
        const char* name;
        DevServer::Fault fault;
        bool unreachable; // the provider's hosts do not answer at all
        QString description;
    };
    const std::vector<Case> cases{
        {"the provider is unavailable", {.status = 503}, false, QStringLiteral("HTTP 503")},
        {"the answer is not the provider's", {.status = 200, .body = "{}"}, false, {}},
        {"nothing listens", {}, true, QString::fromStdString(TransportError::sentence(-1004))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const auto service = makeService(m_keychain);
            signIn(*service);
        }
        AuthService::Options custom = options();
        if (c.unreachable) {
            custom.identityEndpoints =
                FirebaseIdentity::Endpoints{testing::closedPortURL(), testing::closedPortURL()};
        } else {
            server().injectFaults("/v1/token", c.fault);
        }
        // A new launch: the session comes from the keychain, the ID token has to be fetched.
        const auto service = makeService(m_keychain, std::move(custom));
        ASSERT_TRUE(service->isSignedIn());
        const std::optional<Session> before = storedSession();
        m_log.clear();

        EXPECT_EQ(await(service->currentToken()), std::nullopt);

        EXPECT_TRUE(service->isSignedIn());
        EXPECT_EQ(storedSession(), before);
        ASSERT_EQ(authLog().size(), 1);
        EXPECT_TRUE(authLog().front().startsWith(
            QStringLiteral("token refresh failed transiently; staying signed in: ")))
            << authLog().front().toStdString();
        if (!c.description.isEmpty()) {
            EXPECT_EQ(authLog().front(),
                      QStringLiteral("token refresh failed transiently; staying signed in: ") +
                          c.description);
        }
        if (!c.unreachable) {
            // The next request asks again, and gets one.
            const std::optional<QString> token = await(service->currentToken());
            ASSERT_TRUE(token);
            EXPECT_TRUE(backendAccepts(*token));
        }
        server().clearFaults();
    }
}

TEST_F(AuthServiceTest, ANewServiceRestoresTheSessionFromTheKeychain) {
    server().setProfile(m_account, {"uid-fake-4", "someone@example.test", "fake-handle"});
    {
        const auto first = makeService(m_keychain);
        signIn(*first);
    }
    KeychainStore fresh(m_keychain.service());
    m_log.clear();
    const std::size_t before = refreshRequests();

    const auto service = makeService(fresh);

    EXPECT_TRUE(service->isSignedIn());
    EXPECT_EQ(service->accountEmail(), QStringLiteral("someone@example.test"));
    EXPECT_EQ(service->accountHandle(), QStringLiteral("fake-handle"));
    EXPECT_EQ(service->accountUid(), QStringLiteral("uid-fake-4"));
    EXPECT_EQ(refreshRequests(), before); // no token is fetched at start
    const std::optional<QString> token = await(service->currentToken());
    ASSERT_TRUE(token);
    EXPECT_TRUE(backendAccepts(*token));
    EXPECT_EQ(refreshRequests(), before + 1);
    EXPECT_TRUE(authLog().isEmpty());
}

TEST_F(AuthServiceTest, UnusableStoredSessionsSignNobodyIn) {
    for (const QString& text :
         {Session{QStringLiteral(""),
                  QStringLiteral("uid-fake"),
                  QStringLiteral("someone@example.test"),
                  {}}
              .toJSONText(),
          QStringLiteral("not json"), QStringLiteral("{\"uid\":\"uid-fake\"}")}) {
        SCOPED_TRACE(text.toStdString());
        await(m_keychain.write(QStringLiteral("session"), text));
        const std::size_t before = refreshRequests();

        const auto service = makeService(m_keychain);

        EXPECT_FALSE(service->isSignedIn());
        EXPECT_EQ(await(service->currentToken()), std::nullopt);
        EXPECT_EQ(refreshRequests(), before);
        EXPECT_TRUE(authLog().isEmpty());
    }
}

// Bytes that are not UTF-8 under the agent's item (another program's, a damaged keyring) are no
// session, and no sign that the keychain is unusable: the next sign-in replaces them.
TEST_F(AuthServiceTest, AKeychainItemThatIsNotTextIsNoSessionAndTheNextSignInReplacesIt) {
    for (const char* bytes : {"\xff\xfe\xfd", "{\"refreshToken\":\"\xc3", "\xed\xb0\x80"}) {
        SCOPED_TRACE(QByteArray(bytes).toHex().toStdString());
        // Only these bytes: the session of the case before goes first.
        await(m_keychain.remove(QStringLiteral("session")));
        testing::writeRawKeychainItem(m_keychain.service(), QStringLiteral("session"),
                                      QByteArray(bytes));
        m_log.clear();

        const auto service = makeService(m_keychain);

        EXPECT_FALSE(service->isSignedIn());
        EXPECT_FALSE(service->isSessionInMemoryOnly());
        EXPECT_EQ(service->lastError(), std::nullopt);
        EXPECT_TRUE(authLog().isEmpty()) << authLog().join(u'\n').toStdString();

        signIn(*service);
        EXPECT_FALSE(service->isSessionInMemoryOnly());
        const std::optional<Session> stored = storedSession();
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->isUsable());
        EXPECT_EQ(testing::keychainItemCount(m_keychain.service(), QStringLiteral("session")), 1);

        // The next launch finds the new session.
        KeychainStore fresh(m_keychain.service());
        const auto next = makeService(fresh);
        EXPECT_TRUE(next->isSignedIn());
        const std::optional<QString> token = await(next->currentToken());
        ASSERT_TRUE(token);
        EXPECT_TRUE(backendAccepts(*token));
    }
}

TEST_F(AuthServiceTest, SignOutDeletesTheSessionAndTheLegacyItems) {
    const QStringList items{QStringLiteral("session"), QStringLiteral("refreshToken"),
                            QStringLiteral("uid"), QStringLiteral("accountEmail"),
                            QStringLiteral("accountHandle")};
    store(Session{QStringLiteral("fake-refresh"), QStringLiteral("uid-fake"),
                  QStringLiteral("someone@example.test"), QStringLiteral("fake")});
    for (const QString& legacy : items.mid(1)) {
        await(m_keychain.write(legacy, QStringLiteral("fake-legacy-value")));
    }
    KeychainStore neighbour(serviceForCurrentTest() + QStringLiteral(".neighbour"));
    await(neighbour.write(QStringLiteral("session"), QStringLiteral("fake-neighbour")));
    const auto service = makeService(m_keychain);
    ASSERT_TRUE(service->isSignedIn());
    ASSERT_EQ(service->accountEmail(), QStringLiteral("someone@example.test"));
    QSignalSpy signedIn(service.get(), &AuthService::isSignedInChanged);

    QCoro::Task<void> deletion = service->signOut();
    // The properties change at once; the keychain follows.
    EXPECT_FALSE(service->isSignedIn());
    EXPECT_EQ(signedIn.count(), 1);
    EXPECT_EQ(service->accountEmail(), std::nullopt);
    EXPECT_EQ(service->accountHandle(), std::nullopt);
    EXPECT_EQ(service->accountUid(), std::nullopt);
    await(std::move(deletion));

    KeychainStore fresh(m_keychain.service());
    for (const QString& item : items) {
        EXPECT_EQ(await(fresh.read(item)), std::nullopt) << item.toStdString();
    }
    EXPECT_EQ(await(neighbour.read(QStringLiteral("session"))), QStringLiteral("fake-neighbour"));
    EXPECT_EQ(await(service->currentToken()), std::nullopt);
}

TEST_F(AuthServiceTest, ASignOutTheKeychainRefusesIsReportedAndHoldsAcrossLaunches) {
    InMemorySecretStore keychain;
    const Session before{QStringLiteral("fake-refresh-before"),
                         QStringLiteral("uid-fake"),
                         QStringLiteral("someone@example.test"),
                         {}};
    await(keychain.write(QStringLiteral("session"), before.toJSONText()));
    const auto service = makeService(keychain);
    ASSERT_TRUE(service->isSignedIn());
    keychain.failRemovals("The keychain refused to delete the item.");
    const std::size_t refreshes = refreshRequests();
    m_log.clear();

    await(service->signOut()); // never throws

    EXPECT_FALSE(service->isSignedIn());
    EXPECT_EQ(service->accountEmail(), std::nullopt);
    EXPECT_EQ(service->lastError(), AuthService::signOutFailedMessage());
    const std::vector<MemoryLogSink::Entry> failure{
        {LogLevel::error, QStringLiteral("auth"),
         QStringLiteral(
             "sign-out: the session could not be deleted from the keychain and will not be "
             "restored: The keychain refused to delete the item.")}};
    EXPECT_EQ(m_log.entries(), failure);
    EXPECT_FALSE(service->isSessionInMemoryOnly());
    ASSERT_TRUE(keychain.items().contains(QStringLiteral("session")));
    EXPECT_TRUE(signedOutMark());
    // The session the keychain kept is not used in this run either.
    EXPECT_EQ(await(service->currentToken()), std::nullopt);

    // The next launch does not restore it, and tries the deletion again.
    m_log.clear();
    const auto next = makeService(keychain);
    EXPECT_FALSE(next->isSignedIn());
    EXPECT_EQ(next->accountEmail(), std::nullopt);
    EXPECT_EQ(next->lastError(), AuthService::signOutFailedMessage());
    EXPECT_EQ(m_log.entries(), failure);
    EXPECT_EQ(await(next->currentToken()), std::nullopt);
    EXPECT_EQ(refreshRequests(), refreshes);

    // Once the keychain deletes again, a launch removes the session without a word.
    keychain.failRemovals(std::nullopt);
    m_log.clear();
    const auto third = makeService(keychain);
    EXPECT_FALSE(third->isSignedIn());
    EXPECT_EQ(third->lastError(), std::nullopt);
    EXPECT_TRUE(keychain.items().isEmpty());
    EXPECT_TRUE(m_log.entries().empty());

    // A new sign-in lifts the mark, and the launch after it restores the new session.
    signIn(*third);
    EXPECT_FALSE(signedOutMark());
    const auto fourth = makeService(keychain);
    EXPECT_TRUE(fourth->isSignedIn());
    const std::optional<QString> token = await(fourth->currentToken());
    ASSERT_TRUE(token);
    EXPECT_TRUE(backendAccepts(*token));
}

TEST_F(AuthServiceTest, ASignInAfterARefusedSignOutIsKeptForTheNextLaunch) {
    InMemorySecretStore keychain;
    await(keychain.write(QStringLiteral("session"),
                         Session{QStringLiteral("fake-refresh-before")}.toJSONText()));
    const auto service = makeService(keychain);
    keychain.failRemovals("The keychain refused to delete the item.");
    await(service->signOut());
    ASSERT_EQ(service->lastError(), AuthService::signOutFailedMessage());

    signIn(*service);

    EXPECT_EQ(service->lastError(), std::nullopt);
    EXPECT_FALSE(signedOutMark());
    const std::optional<Session> stored =
        Session::fromJSONText(keychain.items().value(QStringLiteral("session")));
    EXPECT_NE(stored->refreshToken, QStringLiteral("fake-refresh-before"));
    const auto next = makeService(keychain);
    EXPECT_TRUE(next->isSignedIn());
    const std::optional<QString> token = await(next->currentToken());
    ASSERT_TRUE(token);
    EXPECT_TRUE(backendAccepts(*token));
}

// A locked keyring does not delete the item, yet reports the deletion as done: the sign-out has to
// hold all the same, and a later start, with the keyring open again, deletes the session.
TEST_F(AuthServiceTest, ASignOutWhileTheKeyringIsLockedHoldsAndTheNextStartDeletesTheSession) {
    {
        const auto service = makeService(m_keychain);
        signIn(*service);
        ASSERT_TRUE(testing::lockKeychain());

        await(service->signOut());

        EXPECT_FALSE(service->isSignedIn());
        EXPECT_EQ(testing::keychainItemCount(m_keychain.service(), QStringLiteral("session")), 1);
        ASSERT_TRUE(testing::unlockKeychain());
    }
    ASSERT_TRUE(storedSession()) << "the locked keyring deleted the item after all";
    const std::size_t refreshes = refreshRequests();

    KeychainStore fresh(m_keychain.service());
    const auto next = makeService(fresh);

    EXPECT_FALSE(next->isSignedIn());
    EXPECT_EQ(testing::keychainItemCount(m_keychain.service(), QStringLiteral("session")), 0);
    EXPECT_EQ(await(next->currentToken()), std::nullopt);
    EXPECT_EQ(refreshRequests(), refreshes);
}

TEST_F(AuthServiceTest, SignOutStopsTheRefreshInFlight) {
    const auto service = makeService(m_keychain);
    signIn(*service);
    m_clock.advance(idTokenLifetime);
    server().injectFaults("/v1/token", DevServer::Fault{.delay = 300ms});

    QCoro::Task<std::optional<QString>> caller = service->currentToken();
    await(service->signOut());

    EXPECT_EQ(await(std::move(caller)), std::nullopt);
    EXPECT_FALSE(service->isSignedIn());
    EXPECT_EQ(storedSession(), std::nullopt);
    EXPECT_EQ(await(service->currentToken()), std::nullopt);
}

TEST_F(AuthServiceTest, TheBackendEndingTheSessionSignsOut) {
    const auto service = makeService(m_keychain);
    signIn(*service);
    const APIClient api(&m_network, baseURL(), service->tokenProvider(), 30,
                        service->sessionExpiredHandler());
    server().revokeSessions(m_account);

    const auto failure = testing::failureOf<APIError>(
        api.send(QStringLiteral("/api/v1/profile"), QStringLiteral("GET")));

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status(), 401);
    EXPECT_EQ(failure->body(), "Your session has expired.");
    EXPECT_FALSE(service->isSignedIn());
}

TEST_F(AuthServiceTest, WithoutAKeychainTheSessionLivesInMemoryForTheRun) {
    InMemorySecretStore broken;
    broken.failEveryOperation("The name org.freedesktop.secrets was not provided by any service");
    const auto service = makeService(broken);
    EXPECT_FALSE(service->isSignedIn());
    EXPECT_TRUE(service->isSessionInMemoryOnly());
    const std::vector<MemoryLogSink::Entry> keychainLine{
        {LogLevel::error, QStringLiteral("auth"),
         QStringLiteral("keychain unavailable; the session is kept in memory until quit: The name "
                        "org.freedesktop.secrets was not provided by any service")}};
    EXPECT_EQ(m_log.entries(), keychainLine);
    const int operations = broken.operations();

    signIn(*service);
    m_clock.advance(idTokenLifetime);
    const std::size_t before = refreshRequests();
    const std::optional<QString> token = await(service->currentToken());

    ASSERT_TRUE(token);
    EXPECT_TRUE(backendAccepts(*token));
    EXPECT_EQ(refreshRequests(), before + 1);
    EXPECT_TRUE(service->isSignedIn());
    // The keychain is not asked again during this run, and said so once.
    EXPECT_EQ(broken.operations(), operations);
    EXPECT_EQ(m_log.entries().front(), keychainLine.front());
    int errors = 0;
    for (const auto& entry : m_log.entries()) {
        errors += entry.level == LogLevel::error ? 1 : 0;
    }
    EXPECT_EQ(errors, 1);

    await(service->signOut());
    EXPECT_FALSE(service->isSignedIn());
    EXPECT_EQ(await(service->currentToken()), std::nullopt);
}

TEST_F(AuthServiceTest, NoTokenReachesTheLog) {
    server().setProfile(m_account, {"uid-fake-5", "someone@example.test", "fake-handle"});
    const auto service = makeService(m_keychain);
    signIn(*service);
    QStringList secrets;
    secrets << storedSession()->refreshToken << *await(service->currentToken());
    m_clock.advance(idTokenLifetime);
    secrets << *await(service->currentToken()) << storedSession()->refreshToken;
    m_clock.advance(idTokenLifetime);
    server().injectFaults("/v1/token", DevServer::Fault{.status = 503});
    EXPECT_EQ(await(service->currentToken()), std::nullopt);
    server().revokeSessions(m_account);
    EXPECT_EQ(await(service->currentToken()), std::nullopt);
    ASSERT_FALSE(service->isSignedIn());
    // The custom token and the one-time code of the exchange.
    for (const auto& request : server().received("/v1/accounts:signInWithCustomToken")) {
        secrets << QString::fromStdString(nlohmann::json::parse(request.body).at("token"));
    }
    for (const QUrl& callback : m_browser.deliveredCallbacks()) {
        secrets << QUrlQuery(callback).queryItemValue(QStringLiteral("code"));
    }

    ASSERT_GE(m_log.entries().size(), 5u);
    for (const QString& secret : secrets) {
        ASSERT_GE(secret.size(), 8) << secrets.join(u' ').toStdString();
        for (const auto& entry : m_log.entries()) {
            EXPECT_FALSE(entry.message.contains(secret)) << entry.message.toStdString();
        }
    }
    for (const auto& entry : m_log.entries()) {
        EXPECT_FALSE(entry.message.contains(QStringLiteral("someone@example.test")));
    }
}

// Sign-ins into the test's account and into another one, in the order a user makes them, with
// restarts of the agent between them. The settings file and the keychain of each case are its
// own and outlive the services of the case, as they outlive the agent.
TEST_F(AuthServiceTest, ASignInIntoAnotherAccountThanBeforeIsToldUntilDismissedOrSignedOut) {
    enum class Step {
        signInFirst,
        signInOther,
        signOut,
        restart,
        dismiss,
        // An earlier version's session of the first account in the keychain (one it signed in
        // before anything was remembered), read at a restart.
        restoreFirstFromAnEarlierVersion,
    };
    struct Move {
        Step step;
        bool noticeAfter;
    };
    struct Case {
        const char* name;
        std::vector<Move> moves;
        int changesLogged;
        // Whether the account remembered at the end is the other one.
        bool remembersOther;
    };
    using enum Step;
    const std::vector<Case> cases{
        {"the first sign-in ever", {{signInFirst, false}}, 0, false},
        {"the same account again",
         {{signInFirst, false}, {signOut, false}, {signInFirst, false}},
         0,
         false},
        {"another account", {{signInFirst, false}, {signOut, false}, {signInOther, true}}, 1, true},
        {"another account after restarts",
         {{signInFirst, false},
          {restart, false},
          {signOut, false},
          {restart, false},
          {signInOther, true}},
         1,
         true},
        {"the same account after restarts",
         {{signInFirst, false},
          {restart, false},
          {signOut, false},
          {restart, false},
          {signInFirst, false}},
         0,
         false},
        {"a sign-out takes the notice away and the new account is the one to compare with",
         {{signInFirst, false},
          {signOut, false},
          {signInOther, true},
          {signOut, false},
          {signInOther, false}},
         1,
         true},
        {"a dismissal takes it away, also for the next start",
         {{signInFirst, false},
          {signOut, false},
          {signInOther, true},
          {dismiss, false},
          {restart, false}},
         1,
         true},
        {"back to the first account is a change too",
         {{signInFirst, false},
          {signOut, false},
          {signInOther, true},
          {signOut, false},
          {signInFirst, true}},
         2,
         false},
        {"a session of an earlier version counts as the account before",
         {{restoreFirstFromAnEarlierVersion, false}, {signOut, false}, {signInOther, true}},
         1,
         true},
    };

    const std::string other = m_account + ".other";
    const QString firstUid = QStringLiteral("uid-fake-first");
    const QString otherUid = QStringLiteral("uid-fake-other");
    server().setProfile(m_account, {firstUid.toStdString(), "first@example.test", "first-handle"});
    server().setProfile(other, {otherUid.toStdString(), "other@example.test", "other-handle"});
    const auto signInAs = [](AuthService& service, const std::string& account) {
        server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, account, {}});
        signIn(service);
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tern::testing::TemporaryDirectory directory;
        const QString settingsPath = QString::fromStdString((directory / "settings.conf").string());
        InMemorySecretStore keychain;
        m_log.clear();
        std::unique_ptr<SettingsStore> settings;
        std::unique_ptr<AuthService> service;
        std::unique_ptr<QSignalSpy> noticeChanges;
        // A new run of the agent: the settings as the last one left them on disk.
        const auto startAgain = [&] {
            service.reset();
            settings.reset();
            settings = std::make_unique<SettingsStore>(settingsPath);
            service = std::make_unique<AuthService>(keychain, *settings, &m_network, m_clock, m_log,
                                                    options());
            m_browser.deliverTo(*service);
            await(service->waitForStoredSession());
            noticeChanges = std::make_unique<QSignalSpy>(service.get(),
                                                         &AuthService::accountChangeNoticeChanged);
        };
        startAgain();

        for (std::size_t index = 0; index < c.moves.size(); ++index) {
            const Move& move = c.moves[index];
            SCOPED_TRACE(index);
            const std::optional<QString> before = service->accountChangeNotice();
            const qsizetype changesBefore = noticeChanges->count();
            switch (move.step) {
            case signInFirst:
                signInAs(*service, m_account);
                EXPECT_EQ(service->accountEmail(), QStringLiteral("first@example.test"));
                break;
            case signInOther:
                signInAs(*service, other);
                EXPECT_EQ(service->accountEmail(), QStringLiteral("other@example.test"));
                break;
            case signOut:
                await(service->signOut());
                EXPECT_FALSE(service->isSignedIn());
                break;
            case restart:
                startAgain();
                break;
            case dismiss:
                service->dismissAccountChangeNotice();
                break;
            case restoreFirstFromAnEarlierVersion:
                await(keychain.write(QStringLiteral("session"),
                                     Session{QStringLiteral("fake-refresh-of-before"), firstUid,
                                             QStringLiteral("first@example.test"), std::nullopt}
                                         .toJSONText()));
                startAgain();
                EXPECT_TRUE(service->isSignedIn());
                break;
            }
            EXPECT_EQ(service->accountChangeNotice(),
                      move.noticeAfter ? std::optional(AuthService::accountChangeNoticeText())
                                       : std::nullopt);
            EXPECT_EQ(service->property("accountChangeNotice").value<std::optional<QString>>(),
                      service->accountChangeNotice());
            if (move.step != restart && move.step != restoreFirstFromAnEarlierVersion) {
                EXPECT_EQ(noticeChanges->count() - changesBefore,
                          service->accountChangeNotice() != before ? 1 : 0);
            }
        }

        const QStringList changes =
            authLog().filter(QStringLiteral("different account than the one signed in before"));
        EXPECT_EQ(changes.size(), c.changesLogged);

        // What the settings file keeps identifies the account without naming it.
        service.reset();
        settings.reset();
        QFile file(settingsPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        const QString lastUid = c.remembersOther ? otherUid : firstUid;
        EXPECT_TRUE(text.contains(AuthService::accountDigest(lastUid).toLatin1())) << text.data();
        for (const char* clear : {"uid-fake", "@example.test", "-handle"}) {
            EXPECT_FALSE(text.contains(clear)) << text.data();
        }
    }
}

// What the settings keep of an account is the SHA-256 of its uid, in hexadecimal.
TEST(AuthServiceDigestTest, IsTheSHA256OfTheUid) {
    EXPECT_EQ(AuthService::accountDigest(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_NE(AuthService::accountDigest(QStringLiteral("uid-fake-1")),
              AuthService::accountDigest(QStringLiteral("uid-fake-2")));
}

// The log says that the account changed, and never which accounts they are.
TEST_F(AuthServiceTest, AnAccountChangeIsLoggedWithoutAnyAddressHandleUidOrDigest) {
    const std::string other = m_account + ".other";
    server().setProfile(m_account, {"uid-fake-first", "first@example.test", "first-handle"});
    server().setProfile(other, {"uid-fake-other", "other@example.test", "other-handle"});
    const auto service = makeService(m_keychain);
    signIn(*service);
    await(service->signOut());
    server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, other, {}});
    signIn(*service);
    ASSERT_TRUE(service->accountChangeNotice());

    const QStringList changes =
        authLog().filter(QStringLiteral("different account than the one signed in before"));
    ASSERT_EQ(changes.size(), 1);
    QStringList identifying{QStringLiteral("first@example.test"),
                            QStringLiteral("other@example.test"),
                            QStringLiteral("first-handle"),
                            QStringLiteral("other-handle"),
                            QStringLiteral("uid-fake"),
                            QStringLiteral("example.test"),
                            QString::fromStdString(m_account),
                            AuthService::accountDigest(QStringLiteral("uid-fake-first")),
                            AuthService::accountDigest(QStringLiteral("uid-fake-other"))};
    // No part of a digest either: the first twelve hexadecimal digits of each.
    identifying << identifying.at(7).left(12) << identifying.at(8).left(12);
    ASSERT_GE(m_log.entries().size(), 7u);
    for (const auto& entry : m_log.entries()) {
        for (const QString& text : identifying) {
            EXPECT_FALSE(entry.message.contains(text, Qt::CaseInsensitive))
                << entry.message.toStdString();
        }
    }
}

} // namespace
} // namespace vuvo
