#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/config/QtResourceBundle.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "core/history/VersionHistory.h"
#include "core/support/DirectoryBundle.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QSignalSpy>
#include <QThread>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vuvo {
namespace {

using Configuration::InfoDictionaryOverride;

const QString signingKeyMessage =
    QStringLiteral("No update signing key is configured in this build, so updates "
                   "cannot be verified. This build will not self-update.");
const QString feedMessage =
    QStringLiteral("The update feed URL is missing or not HTTPS. This build will not self-update.");
// Base64 of 32 bytes, the shape of an Ed25519 public key; not a real key.
const QString testKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const QString testFeed = QStringLiteral("https://updates.test.example/feed.json");

// Runs queued calls until `done` holds or a second has passed.
template <typename Condition>
bool processEventsUntil(Condition done) {
    const auto deadline = QDateTime::currentDateTimeUtc().addSecs(1);
    while (!done() && QDateTime::currentDateTimeUtc() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

TEST(UpdaterServiceConfigurationTest, StartsOnlyWithASigningKeyAndAnHTTPSFeed) {
    struct Case {
        const char* name;
        std::optional<QString> key; // none: not in the dictionary
        std::optional<QString> feed;
        std::optional<QString> error;
    };
    const std::vector<Case> cases = {
        {"neither setting", std::nullopt, std::nullopt, signingKeyMessage},
        {"no key, good feed", std::nullopt, testFeed, signingKeyMessage},
        {"empty key", QStringLiteral(""), testFeed, signingKeyMessage},
        {"blank key", QStringLiteral(" \t "), testFeed, signingKeyMessage},
        {"unsubstituted key", QStringLiteral("$(UPDATE_SIGNING_KEY)"), testFeed, signingKeyMessage},
        {"no feed", testKey, std::nullopt, feedMessage},
        {"empty feed", testKey, QStringLiteral(""), feedMessage},
        {"plain HTTP feed", testKey, QStringLiteral("http://updates.test.example/feed.json"),
         feedMessage},
        {"capital scheme", testKey, QStringLiteral("HTTPS://updates.test.example/feed.json"),
         feedMessage},
        {"mixed-case scheme", testKey, QStringLiteral("Https://updates.test.example/feed.json"),
         feedMessage},
        {"no scheme", testKey, QStringLiteral("updates.test.example/feed.json"), feedMessage},
        {"other scheme", testKey, QStringLiteral("ftp://updates.test.example/feed.json"),
         feedMessage},
        {"scheme lookalike", testKey, QStringLiteral("httpss://updates.test.example/feed.json"),
         feedMessage},
        {"does not parse", testKey, QStringLiteral("https://updates test.example/feed.json"),
         feedMessage},
        {"unsubstituted feed", testKey, QStringLiteral("https://$(FEED_HOST)/feed.json"),
         feedMessage},
        {"valid", testKey, testFeed, std::nullopt},
        {"valid with padding", QStringLiteral("  ") + testKey,
         QStringLiteral("\t") + testFeed + QStringLiteral(" "), std::nullopt},
    };
    for (const Case& c : cases) {
        InfoDictionary dictionary;
        if (c.key) {
            dictionary.insert(QString(Configuration::Keys::updateSigningPublicKey), *c.key);
        }
        if (c.feed) {
            dictionary.insert(QString(Configuration::Keys::updateFeedURL), *c.feed);
        }
        const InfoDictionaryOverride override(dictionary);
        const UpdaterService service;
        EXPECT_EQ(service.configurationError(), c.error) << c.name;
        EXPECT_EQ(service.hasController(), !c.error) << c.name;
        EXPECT_EQ(service.automaticallyChecks(), !c.error) << c.name;
        EXPECT_FALSE(service.updateAwaitingAttention()) << c.name;
        EXPECT_EQ(service.lastCheck(), std::nullopt) << c.name;
    }
}

TEST(UpdaterServiceConfigurationTest, LogsUnderTheApplicationsUpdateSubsystem) {
    EXPECT_EQ(UpdaterService::logSubsystem(),
              Configuration::applicationIdentifier() + QStringLiteral(".update"));
}

class UpdaterServiceTest : public ::testing::Test {
protected:
    InfoDictionaryOverride m_dictionary{{
        {QString(Configuration::Keys::updateSigningPublicKey), testKey},
        {QString(Configuration::Keys::updateFeedURL), testFeed},
    }};
    UpdaterService m_service;
};

TEST_F(UpdaterServiceTest, RaisesAndClearsTheFlagOnTheMainThreadWhateverThreadCalls) {
    ASSERT_TRUE(m_service.hasController());
    EXPECT_TRUE(m_service.supportsGentleReminders());
    QThread* const mainThread = QThread::currentThread();
    std::vector<QThread*> notifiedOn;
    QObject::connect(
        &m_service, &UpdaterService::updateAwaitingAttentionChanged, &m_service,
        [&] { notifiedOn.push_back(QThread::currentThread()); }, Qt::DirectConnection);

    // The update interface shows this one itself: nothing waits for the user.
    std::thread([&] { m_service.willHandleShowingUpdate(true); }).join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_service.updateAwaitingAttention());
    EXPECT_TRUE(notifiedOn.empty());

    std::thread([&] { m_service.willHandleShowingUpdate(false); }).join();
    // Queued: nothing has changed until the main thread runs its events.
    EXPECT_FALSE(m_service.updateAwaitingAttention());
    ASSERT_TRUE(processEventsUntil([&] { return m_service.updateAwaitingAttention(); }));
    ASSERT_EQ(notifiedOn.size(), 1U);
    EXPECT_EQ(notifiedOn[0], mainThread);

    // A second reminder for the same update changes nothing.
    std::thread([&] { m_service.willHandleShowingUpdate(false); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(notifiedOn.size(), 1U);

    std::thread([&] { m_service.didGiveUserAttention(); }).join();
    EXPECT_TRUE(m_service.updateAwaitingAttention());
    ASSERT_TRUE(processEventsUntil([&] { return !m_service.updateAwaitingAttention(); }));
    ASSERT_EQ(notifiedOn.size(), 2U);
    EXPECT_EQ(notifiedOn[1], mainThread);
}

TEST_F(UpdaterServiceTest, QueuedChangesSurviveManyThreads) {
    std::vector<std::thread> threads;
    for (int index = 0; index < 8; ++index) {
        threads.emplace_back([this] {
            for (int round = 0; round < 100; ++round) {
                m_service.willHandleShowingUpdate(false);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(processEventsUntil([&] { return m_service.updateAwaitingAttention(); }));
}

TEST_F(UpdaterServiceTest, ChecksRecordTheTimeAndTheAutomaticSettingStaysInMemory) {
    QSignalSpy lastCheckChanges(&m_service, &UpdaterService::lastCheckChanged);
    const auto before = QDateTime::currentDateTimeUtc();
    m_service.checkForUpdates();
    const auto after = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(m_service.lastCheck().has_value());
    EXPECT_LE(before, *m_service.lastCheck());
    EXPECT_GE(after, *m_service.lastCheck());
    EXPECT_EQ(lastCheckChanges.count(), 1);
    EXPECT_FALSE(m_service.updateAwaitingAttention());

    const auto earlier = QDateTime(QDate(2024, 6, 2), QTime(9, 30), Qt::UTC);
    m_service.setLastCheck(earlier);
    m_service.setLastCheck(earlier);
    EXPECT_EQ(m_service.lastCheck(), earlier);
    EXPECT_EQ(lastCheckChanges.count(), 2);
    m_service.setLastCheck(std::nullopt);
    EXPECT_EQ(m_service.lastCheck(), std::nullopt);
    EXPECT_EQ(lastCheckChanges.count(), 3);

    QSignalSpy settingChanges(&m_service, &UpdaterService::automaticallyChecksChanged);
    EXPECT_TRUE(m_service.automaticallyChecks());
    m_service.setAutomaticallyChecks(false);
    m_service.setAutomaticallyChecks(false);
    EXPECT_FALSE(m_service.automaticallyChecks());
    EXPECT_EQ(settingChanges.count(), 1);
    EXPECT_TRUE(m_service.setProperty("automaticallyChecks", true));
    EXPECT_TRUE(m_service.automaticallyChecks());
    EXPECT_EQ(settingChanges.count(), 2);
}

TEST(UpdaterServiceWithoutControllerTest, KeepsEveryUpdateControlInert) {
    const InfoDictionaryOverride dictionary({});
    UpdaterService service;
    ASSERT_FALSE(service.hasController());
    QSignalSpy flagChanges(&service, &UpdaterService::updateAwaitingAttentionChanged);

    std::thread([&] { service.willHandleShowingUpdate(false); }).join();
    service.checkForUpdates();
    service.setAutomaticallyChecks(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(service.updateAwaitingAttention());
    EXPECT_EQ(flagChanges.count(), 0);
    EXPECT_EQ(service.lastCheck(), std::nullopt);
    EXPECT_FALSE(service.automaticallyChecks());
}

// The change log is compiled into the library; a test executable links the library the way the
// agent does, so finding it here shows the resource survives static linking.
TEST(QtResourceBundleTest, ServesTheChangeLogOfTheSourceTree) {
    std::ifstream file(VUVO_SOURCE_DIR "/CHANGELOG.md", std::ios::binary);
    ASSERT_TRUE(file.is_open());
    const std::string source{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};

    const QtResourceBundle bundle;
    EXPECT_EQ(bundle.resource("CHANGELOG", "md"), source);
    EXPECT_EQ(bundle.resource("CHANGELOG", "txt"), std::nullopt);
    EXPECT_EQ(bundle.resource("CHANGELOG", ""), std::nullopt);
    EXPECT_EQ(bundle.resource("Missing", "md"), std::nullopt);

    const auto history = tern::VersionHistory::load(bundle);
    ASSERT_FALSE(history.releases.empty());
    const auto fromDisk = tern::VersionHistory::load(tern::DirectoryBundle(VUVO_SOURCE_DIR));
    ASSERT_EQ(history.releases.size(), fromDisk.releases.size());
    EXPECT_EQ(history.releases.front().version, fromDisk.releases.front().version);
    EXPECT_FALSE(history.releases.front().changes.empty());
}

} // namespace
} // namespace vuvo
