#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/control/ResetCommand.h"
#include "VuvoVuvad/platform/ControlReply.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "tests/app/support/EnvironmentOverride.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// `vuvovuvad --reset` as a person meets it: the question on the terminal, the refusal without one,
// and what it prints. The home is the test program's own (every XDG folder in a temporary
// directory), the keychain the real Secret Service that with-secret-service.sh provides.
namespace vuvo {
namespace {

struct File {
    std::FILE* handle = std::tmpfile();
    ~File() { std::fclose(handle); }
    std::string text() const {
        std::rewind(handle);
        std::string content;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, handle)) {
            content += buffer;
        }
        return content;
    }
};

class ResetCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::unique_ptr<SettingsStore> settings =
            SettingsStore::openStandard(Configuration::applicationIdentifier());
        settings->setString("WatermarkStore.watermark", "42");
        settings->flush();
        m_settingsFile = settings->fileName();
    }

    QString socketPath() const {
        return QString::fromStdString((m_temporary / "agent.socket").string());
    }

    tern::testing::TemporaryDirectory m_temporary;
    // The private copies are looked for in TMPDIR: never the machine's own here.
    vuvo::testing::EnvironmentOverride m_temporaryFolder{
        "TMPDIR", QByteArray::fromStdString(m_temporary.path().string())};
    QString m_settingsFile;
};

TEST_F(ResetCommandTest, AsksOnATerminalAndRefusesWithoutOne) {
    struct Case {
        const char* name;
        QStringList arguments;
        bool interactive;
        const char* answer;
        int status;
        bool removes;
        const char* says;
    };
    const QString program = QStringLiteral("vuvovuvad");
    const std::vector<Case> cases{
        {"no terminal, no --yes",
         {program, QStringLiteral("--reset")},
         false,
         "yes\n",
         2,
         false,
         "run it with --yes"},
        {"a terminal, answered no",
         {program, QStringLiteral("--reset")},
         true,
         "no\n",
         1,
         false,
         "Nothing was removed."},
        {"a terminal, no answer at all",
         {program, QStringLiteral("--reset")},
         true,
         "",
         1,
         false,
         "Nothing was removed."},
        {"something else on the line",
         {program, QStringLiteral("--reset"), QStringLiteral("--all")},
         true,
         "yes\n",
         2,
         false,
         "takes only --yes"},
        {"a terminal, answered yes",
         {program, QStringLiteral("--reset")},
         true,
         "yes\n",
         0,
         true,
         "has been reset."},
        {"--yes without a terminal",
         {program, QStringLiteral("--reset"), QStringLiteral("--yes")},
         false,
         "",
         0,
         true,
         "has been reset."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(QFileInfo::exists(m_settingsFile));
        File input;
        File output;
        File error;
        std::fputs(c.answer, input.handle);
        std::rewind(input.handle);

        const int status = ResetCommand::run(
            c.arguments, socketPath(),
            ResetCommand::Streams{input.handle, output.handle, error.handle, c.interactive});

        EXPECT_EQ(status, c.status);
        EXPECT_EQ(QFileInfo::exists(m_settingsFile), !c.removes);
        const std::string shown = output.text() + error.text();
        EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
        if (c.removes) {
            EXPECT_NE(shown.find(m_settingsFile.toStdString()), std::string::npos) << shown;
        }
    }
}

// The running copy is told to quit, and nothing goes before its lock is free: it would write its
// settings and log again behind the reset.
TEST_F(ResetCommandTest, StopsTheRunningCopyBeforeRemovingAnything) {
    // The helper runs without QStandardPaths' test mode, so its settings file is the one under
    // XDG_CONFIG_HOME: "com.vuvovuvad.agent" keeps it at vuvovuvad.com/agent.conf.
    QStringList names = Configuration::applicationIdentifier().split(u'.');
    const QString application = names.takeLast();
    std::reverse(names.begin(), names.end());
    const QString settingsFile = qEnvironmentVariable("XDG_CONFIG_HOME") + u'/' + names.join(u'.') +
                                 u'/' + application + QStringLiteral(".conf");
    {
        SettingsStore settings(settingsFile);
        settings.setString("WatermarkStore.watermark", "42");
        settings.flush();
    }

    MemoryLogSink log;
    auto running = std::make_unique<SingleInstance>(log, socketPath());
    ASSERT_EQ(running->terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
              SingleInstance::Decision::run);
    QStringList commands;
    bool settingsPresentAtQuit = false;
    running->setCommandHandler(
        [&](const QJsonObject& command, std::shared_ptr<ControlReply> reply) {
            const QString name = command.value(QStringLiteral("command")).toString();
            commands.append(name);
            reply->finish(0);
            if (name == u"quit") {
                settingsPresentAtQuit = QFileInfo::exists(settingsFile);
                // The copy ends once its answer is out, as the agent does.
                reply->afterDelivery([&] { QTimer::singleShot(0, [&] { running.reset(); }); });
            }
        });

    QProcess reset;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VUVO_TEST_SOCKET_PATH"), socketPath());
    reset.setProcessEnvironment(environment);
    QEventLoop loop;
    QObject::connect(&reset, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
    reset.start(QStringLiteral(VUVO_RESET_HELPER),
                {QStringLiteral("--reset"), QStringLiteral("--yes")});
    loop.exec();

    ASSERT_EQ(reset.state(), QProcess::NotRunning);
    const std::string output = reset.readAllStandardOutput().toStdString();
    EXPECT_EQ(reset.exitCode(), 0) << output << reset.readAllStandardError().toStdString();
    EXPECT_EQ(commands, QStringList{QStringLiteral("quit")});
    EXPECT_FALSE(running);
    EXPECT_TRUE(settingsPresentAtQuit);
    EXPECT_FALSE(QFileInfo::exists(settingsFile));
    EXPECT_NE(output.find("Stopped the running copy."), std::string::npos) << output;
}

TEST_F(ResetCommandTest, IsTheCommandWhereverItStandsOnTheLine) {
    const QString program = QStringLiteral("vuvovuvad");
    EXPECT_TRUE(ResetCommand::isResetCommand({program, QStringLiteral("--reset")}));
    EXPECT_TRUE(ResetCommand::isResetCommand(
        {program, QStringLiteral("--yes"), QStringLiteral("--reset")}));
    EXPECT_FALSE(ResetCommand::isResetCommand({program, QStringLiteral("--status")}));
    EXPECT_FALSE(ResetCommand::isResetCommand({program}));
}

} // namespace
} // namespace vuvo
