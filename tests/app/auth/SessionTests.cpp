#include "VuvoVuvad/auth/Profile.h"
#include "VuvoVuvad/auth/Session.h"
#include "VuvoVuvad/auth/SessionStore.h"
#include "VuvoVuvad/platform/KeychainStore.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "core/support/Error.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <optional>
#include <string>
#include <vector>

namespace vuvo {
namespace {

TEST(SessionTest, WritesPresentFieldsOnlyInTheirOrder) {
    EXPECT_EQ(Session{QStringLiteral("fake-refresh")}.toJSONText(),
              QStringLiteral("{\"refreshToken\":\"fake-refresh\"}"));
    const Session full{QStringLiteral("fake-refresh"), QStringLiteral("uid-fake"),
                       QStringLiteral("someone@example.test"), QStringLiteral("fake")};
    EXPECT_EQ(full.toJSONText(),
              QStringLiteral("{\"refreshToken\":\"fake-refresh\",\"uid\":\"uid-fake\","
                             "\"email\":\"someone@example.test\",\"handle\":\"fake\"}"));
    EXPECT_EQ(Session::fromJSONText(full.toJSONText()), full);
}

TEST(SessionTest, ReadsStoredText) {
    struct Case {
        const char* text;
        std::optional<Session> expected; // nothing: the text is refused
    };
    const std::vector<Case> cases{
        {R"({"refreshToken":"r"})", Session{QStringLiteral("r")}},
        {R"({"refreshToken":"","uid":null,"email":null})", Session{QStringLiteral("")}},
        {R"({"handle":"h","refreshToken":"r","uid":"u","extra":1})",
         Session{QStringLiteral("r"), QStringLiteral("u"), std::nullopt, QStringLiteral("h")}},
        {R"({"refreshToken":"r","email":"é@example.test"})",
         Session{QStringLiteral("r"), std::nullopt, QStringLiteral("é@example.test"),
                 std::nullopt}},
        {R"({"uid":"u"})", std::nullopt},
        {R"({"refreshToken":null})", std::nullopt},
        {R"({"refreshToken":42})", std::nullopt},
        {R"({"refreshToken":"r","email":7})", std::nullopt},
        {R"(["refreshToken"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        if (c.expected) {
            EXPECT_EQ(Session::fromJSONText(text), *c.expected);
        } else {
            EXPECT_THROW(Session::fromJSONText(text), tern::DecodingError);
        }
    }
}

TEST(ProfileTest, ReadsTheAccountFields) {
    struct Case {
        const char* data;
        std::optional<Profile> expected;
    };
    const std::vector<Case> cases{
        {R"({"uid":"u","email":"someone@example.test","handle":"h","cardWall":null})",
         Profile{QStringLiteral("u"), QStringLiteral("someone@example.test"), QStringLiteral("h")}},
        {R"({})", Profile{}},
        {R"({"uid":null,"email":null,"handle":""})",
         Profile{std::nullopt, std::nullopt, QStringLiteral("")}},
        {R"({"uid":5})", std::nullopt},
        {R"({"handle":["h"]})", std::nullopt},
        {R"("profile")", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        const nlohmann::json data = nlohmann::json::parse(c.data);
        if (c.expected) {
            EXPECT_EQ(Profile::fromJSON(data), *c.expected);
        } else {
            EXPECT_THROW(Profile::fromJSON(data), tern::DecodingError);
        }
    }
}

// The keychain carries out a save and a sign-out in the order they were started, whatever order
// their callers wait in; the sign-out mark must end up saying what the keychain holds.
TEST(SessionStoreTest, OfASaveAndASignOutTheLaterOneDecides) {
    struct Case {
        const char* name;
        bool signOutLast;
    };
    const std::vector<Case> cases{{"a sign-out right after a save", true},
                                  {"a save right after a sign-out", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tern::testing::TemporaryDirectory directory;
        const QString settingsPath = QString::fromStdString((directory / "settings.conf").string());
        const QString service = KeychainStore::sessionService(
            QStringLiteral("com.vuvovuvad.tests.") +
            QString::fromStdString(testing::accountForCurrentTest()) +
            (c.signOutLast ? QStringLiteral(".signOutLast") : QStringLiteral(".saveLast")));
        MemoryLogSink log;
        KeychainStore keychain(service);
        SettingsStore settings(settingsPath);
        SessionStore store(keychain, &settings, Logger(log, QStringLiteral("auth")));
        const Session session{QStringLiteral("fake-refresh")};

        QCoro::Task<void> first = c.signOutLast ? store.save(session) : store.clear();
        QCoro::Task<void> second = c.signOutLast ? store.clear() : store.save(session);
        testing::await(std::move(second));
        testing::await(std::move(first));

        EXPECT_EQ(store.isSignedOut(), c.signOutLast);
        SettingsStore nextSettings(settingsPath);
        EXPECT_EQ(nextSettings.boolean(SessionStore::Key::signedOut).value_or(false),
                  c.signOutLast);
        KeychainStore nextKeychain(service);
        SessionStore next(nextKeychain, &nextSettings, Logger(log, QStringLiteral("auth")));
        EXPECT_EQ(testing::await(next.load()),
                  c.signOutLast ? std::nullopt : std::optional<Session>(session));
        EXPECT_TRUE(log.entries().empty());
    }
}

} // namespace
} // namespace vuvo
