#include "VuvoVuvad/app/AgentReset.h"
#include "VuvoVuvad/app/ResetError.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/platform/KeychainStore.h"
#include "VuvoVuvad/platform/LoginItem.h"
#include "VuvoVuvad/platform/Platform.h"
#include "VuvoVuvad/platform/PrivateDirectory.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/KeychainTesting.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <filesystem>
#include <fstream>
#include <memory>

// The reset against a home of its own (every XDG folder of the test program lies in a temporary
// directory) and the real Secret Service of the session bus that with-secret-service.sh provides.
namespace vuvo {
namespace {

namespace fs = std::filesystem;
using testing::await;

// A value no output of the reset may show.
const QString secretValue = QStringLiteral("{\"refreshToken\":\"fake-refresh-token-7f3a\"}");

QString serviceForCurrentTest() {
    return QStringLiteral("com.vuvovuvad.tests.") +
           QString::fromStdString(testing::accountForCurrentTest());
}

void writeFile(const QString& path, const QByteArray& content = "x") {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

bool exists(const QString& path) {
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// Everything the agent leaves in a home after some use, and the person's own files beside it.
class AgentResetTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_identifier = Configuration::applicationIdentifier();
        m_locations = AgentReset::Locations::standard(m_identifier);
        m_locations.temporaryDirectory = m_temporary.path();
        m_loginItem = Platform::makeLoginItem();
    }

    void useTheAgent() {
        KeychainStore keychain(serviceForCurrentTest());
        await(keychain.write(QStringLiteral("session"), secretValue));
        await(keychain.write(QStringLiteral("uid"), QStringLiteral("fake-uid-of-an-older-layout")));
        {
            const std::unique_ptr<SettingsStore> settings =
                SettingsStore::openStandard(m_identifier);
            settings->setString("WatermarkStore.watermark", "42");
            settings->flush();
        }
        { LogStore log(LogStore::defaultDirectory(), m_identifier); }
        writeFile(PrivateDirectory::runtimeDirectory() + QStringLiteral("/browser/page.html"));
        writeFile(m_locations.folders.last() + QStringLiteral("/download.part"));
        fs::create_directory(m_temporary / "veriredar-evezez-left-by-a-crash");
        ASSERT_TRUE(m_loginItem->registerLoginItem());
    }

    QString dataHome() const { return qEnvironmentVariable("XDG_DATA_HOME"); }
    QString ownCard() const { return dataHome() + QStringLiteral("/vuvovuvad/contacts/a.vcf"); }
    QString ownDatabase() const {
        return QDir::homePath() + QStringLiteral("/Library/Messages/chat.db");
    }

    QString m_identifier;
    AgentReset::Locations m_locations;
    tern::testing::TemporaryDirectory m_temporary;
    std::unique_ptr<LoginItem> m_loginItem;
};

TEST_F(AgentResetTest, RemovesEverythingOfTheAgentAndSaysWhereWithoutASecret) {
    useTheAgent();
    writeFile(ownCard());
    writeFile(ownDatabase());
    const QString entry = m_loginItem->location();
    ASSERT_TRUE(exists(m_locations.settingsFile));
    ASSERT_TRUE(exists(entry));

    KeychainStore keychain(serviceForCurrentTest());
    AgentReset reset(keychain, serviceForCurrentTest(), *m_loginItem, m_locations);
    const QStringList removed = await(reset.run());

    for (const QString& key : AgentReset::keychainKeys()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(testing::keychainItemCount(serviceForCurrentTest(), key), 0);
    }
    EXPECT_FALSE(exists(m_locations.settingsFile));
    EXPECT_FALSE(exists(QFileInfo(m_locations.settingsFile).path()));
    for (const QString& folder : m_locations.folders) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_FALSE(exists(folder));
    }
    EXPECT_FALSE(fs::exists(m_temporary / "veriredar-evezez-left-by-a-crash"));
    EXPECT_FALSE(exists(entry));
    EXPECT_TRUE(exists(ownCard()));
    EXPECT_TRUE(exists(ownDatabase()));

    const QString report = removed.join(u'\n');
    EXPECT_TRUE(report.contains(QStringLiteral("2 items of ") + serviceForCurrentTest()))
        << report.toStdString();
    EXPECT_TRUE(report.contains(m_locations.settingsFile)) << report.toStdString();
    EXPECT_TRUE(report.contains(entry)) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("1 private copy"))) << report.toStdString();
    EXPECT_FALSE(report.contains(QStringLiteral("fake-refresh-token")));
    EXPECT_FALSE(report.contains(QStringLiteral("fake-uid")));
}

TEST_F(AgentResetTest, SaysNothingWhenNothingIsThere) {
    KeychainStore keychain(serviceForCurrentTest());
    AgentReset reset(keychain, serviceForCurrentTest(), *m_loginItem, m_locations);
    EXPECT_EQ(await(reset.run()), QStringList());
}

// A folder of the agent's that someone pointed elsewhere: the link goes, what it points to stays.
TEST_F(AgentResetTest, RemovesALinkInPlaceOfAFolderButNotWhatItPointsTo) {
    const QString elsewhere = QString::fromStdString((m_temporary / "elsewhere").string());
    writeFile(elsewhere + QStringLiteral("/keep.txt"));
    const QString state = m_locations.folders.at(1);
    QDir().mkpath(QFileInfo(state).path());
    ASSERT_TRUE(QFile::link(elsewhere, state));

    InMemorySecretStore keychain;
    AgentReset reset(keychain, serviceForCurrentTest(), *m_loginItem, m_locations);
    const QStringList removed = await(reset.run());

    EXPECT_FALSE(exists(state));
    EXPECT_TRUE(exists(elsewhere + QStringLiteral("/keep.txt")));
    EXPECT_EQ(removed, QStringList{QStringLiteral("Removed ") + state});
}

// Without a keychain the files still go, and the error says what stayed.
TEST_F(AgentResetTest, RemovesTheFilesWhenTheKeychainFailsAndSaysWhatStayed) {
    useTheAgent();
    InMemorySecretStore keychain;
    keychain.failEveryOperation("The keychain service is not available.");
    AgentReset reset(keychain, serviceForCurrentTest(), *m_loginItem, m_locations);

    const std::optional<ResetError> error = testing::failureOf<ResetError>(reset.run());

    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find(serviceForCurrentTest().toStdString()), std::string::npos);
    EXPECT_NE(error->description().find("not available"), std::string::npos);
    EXPECT_FALSE(exists(m_locations.settingsFile));
    EXPECT_FALSE(exists(m_locations.folders.at(1)));
    EXPECT_TRUE(error->removed().join(u'\n').contains(m_locations.settingsFile));
}

} // namespace
} // namespace vuvo
