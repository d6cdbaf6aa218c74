#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/platform/ControlReply.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/SignInTesting.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vuvo::testing {
namespace {

constexpr uid_t nobody = 65534;

QString socketDirectory(const QString& socketPath) {
    return QFileInfo(socketPath).absolutePath();
}

mode_t modeOf(const QString& path) {
    struct stat status {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    return status.st_mode & 07777;
}

QByteArray anotherInstanceMessage(qint64 pid) {
    return "Another instance is already running (pid " + QByteArray::number(pid) +
           "); this copy is exiting.";
}

// Binds a Unix socket at `path` and closes it without removing the file, as a copy that crashed
// leaves it behind.
void leaveStaleSocket(const QString& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(descriptor);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void listen() {
        ASSERT_EQ(m_guard.terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
                  SingleInstance::Decision::run);
        ASSERT_TRUE(m_guard.isListening());
    }

    MemoryLogSink m_log;
    QString m_socketPath = freshSocketPath();
    SingleInstance m_guard{m_log, m_socketPath};
};

TEST_F(SingleInstanceTest, TheFirstCopyListensInAPrivateDirectory) {
    listen();
    EXPECT_EQ(modeOf(socketDirectory(m_socketPath)), 0700u);
    EXPECT_TRUE(QFileInfo::exists(m_socketPath));
    EXPECT_TRUE(m_log.entries().empty());
}

TEST_F(SingleInstanceTest, ASecondCopyHandsOverItsCallbackAndExits) {
    listen();
    QSignalSpy callbacks(&m_guard, &SingleInstance::callbackReceived);
    QSignalSpy activations(&m_guard, &SingleInstance::activationRequested);
    const QString url = QStringLiteral("vuvovuvad://callback?code=fake-code-123&state=a%20b");

    const HelperRun run = runHelper(m_socketPath, {QStringLiteral("--some-flag"), url});
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.standardError.isEmpty()) << run.standardError.toStdString();
    EXPECT_EQ(run.standardOutput, "LOG info lifecycle handed the sign-in callback to the running "
                                  "copy (pid " +
                                      QByteArray::number(qint64(::getpid())) +
                                      "); this copy is exiting.\n");

    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(callbacks.front().front().toUrl(), QUrl(url, QUrl::StrictMode));
    EXPECT_EQ(activations.size(), 0);
    EXPECT_TRUE(m_guard.isListening());
}

TEST_F(SingleInstanceTest, ASecondCopyWithoutAURLAsksTheFirstToComeForward) {
    listen();
    QSignalSpy callbacks(&m_guard, &SingleInstance::callbackReceived);
    QSignalSpy activations(&m_guard, &SingleInstance::activationRequested);

    const HelperRun run = runHelper(m_socketPath, {});
    EXPECT_EQ(run.exitCode, 0);
    const QByteArray message = anotherInstanceMessage(::getpid());
    EXPECT_EQ(run.standardError, message + '\n');
    EXPECT_EQ(run.standardOutput, "LOG error lifecycle " + message + '\n');
    EXPECT_EQ(activations.size(), 1);
    EXPECT_EQ(callbacks.size(), 0);
    // The first copy keeps running and serves the next one too.
    EXPECT_EQ(runHelper(m_socketPath, {}).exitCode, 0);
    EXPECT_EQ(activations.size(), 2);
}

TEST_F(SingleInstanceTest, WithNobodyRunningTheCopyRunsAndCleansUp) {
    const HelperRun run = runHelper(m_socketPath, {});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.standardOutput, "RUNNING\n");
    EXPECT_TRUE(run.standardError.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m_socketPath));

    // A callback with nobody to take it: this copy runs (no sign-in waits in it) and says so.
    const HelperRun withURL =
        runHelper(m_socketPath, {QStringLiteral("vuvovuvad://callback?code=c")});
    EXPECT_EQ(withURL.exitCode, 3);
    EXPECT_TRUE(withURL.standardOutput.contains("no sign-in was running"));
    EXPECT_FALSE(withURL.standardOutput.contains("code=c"));
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsTakenOver) {
    ASSERT_TRUE(QDir().mkpath(socketDirectory(m_socketPath)));
    ::chmod(QFile::encodeName(socketDirectory(m_socketPath)).constData(), 0755);
    leaveStaleSocket(m_socketPath);
    listen();
    // Access for others was taken away again.
    EXPECT_EQ(modeOf(socketDirectory(m_socketPath)), 0700u);
    EXPECT_EQ(runHelper(m_socketPath, {}).exitCode, 0);
}

TEST_F(SingleInstanceTest, CopiesStartedTogetherAgreeOnOne) {
    constexpr int copies = 6;
    // All of them make their check at the same moment, once they are all up.
    const qint64 startAt = QDateTime::currentMSecsSinceEpoch() + 1000;
    std::vector<QProcess*> processes;
    for (int i = 0; i < copies; ++i) {
        processes.push_back(startHelper(m_socketPath, {}, 3000, nullptr, startAt));
    }
    std::vector<qint64> pids;
    for (QProcess* process : processes) {
        process->waitForStarted();
        pids.push_back(process->processId());
    }
    std::vector<HelperRun> runs;
    for (QProcess* process : processes) {
        runs.push_back(finishHelper(process));
        delete process;
    }
    int running = 0;
    qint64 runningPid = 0;
    for (int i = 0; i < copies; ++i) {
        if (runs[i].exitCode == 3) {
            ++running;
            runningPid = pids[i];
        }
    }
    ASSERT_EQ(running, 1);
    for (const HelperRun& run : runs) {
        if (run.exitCode != 3) {
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(run.standardError, anotherInstanceMessage(runningPid) + '\n');
        }
    }
}

TEST_F(SingleInstanceTest, ADirectoryOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the directory to another user";
    }
    const QByteArray directory = QFile::encodeName(socketDirectory(m_socketPath));
    ASSERT_EQ(::mkdir(directory.constData(), 0700), 0);
    ASSERT_EQ(::chown(directory.constData(), nobody, nobody), 0);
    EXPECT_EQ(m_guard.terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
              SingleInstance::Decision::run);
    EXPECT_FALSE(m_guard.isListening());
    EXPECT_EQ(m_log.messages(QStringLiteral("lifecycle")).size(), 1);
}

// What a forked peer ended with.
enum PeerResult { gotEndOfFile = 0, gotAnswer = 2, connectFailed = 10, connectDenied = 11 };

// Forks a peer that connects to the socket, as `uid` when given, sends `request` (a callback
// unless told) and reads until the connection ends. Only system calls in the child: the parent
// has threads.
pid_t forkPeer(const QString& socketPath, std::optional<uid_t> uid,
               const char* request = "callback vuvovuvad://callback?code=fake-peer-code\n") {
    const QByteArray name = QFile::encodeName(socketPath);
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
        ::_exit(20);
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(errno == EACCES ? connectDenied : connectFailed);
    }
    if (::write(descriptor, request, std::strlen(request)) < 0) {
        ::_exit(21);
    }
    char buffer[64];
    ssize_t total = 0;
    for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
        total += got;
    }
    ::_exit(total > 0 ? gotAnswer : gotEndOfFile);
}

// Runs the loop (the guard serves the peer meanwhile) until the child has ended.
int waitForPeer(pid_t child) {
    int status = 0;
    const bool ended =
        QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the peer did not end";
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A guard's socket under a directory another user may pass through, unlike the test run's private
// runtime directory, so that only the socket's own directory and the guard stand in the way. Runs
// only as root, which can start a peer as another user.
class SingleInstancePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a peer as another user";
        }
        m_base = QFile::encodeName(QDir::tempPath()) + "/vuvo-peer-XXXXXX";
        ASSERT_NE(::mkdtemp(m_base.data()), nullptr);
        ::chmod(m_base.constData(), 0711);
        socketPath = QFile::decodeName(m_base) + QStringLiteral("/instance/agent.socket");
    }

    void TearDown() override {
        if (!m_base.isEmpty() && !m_base.endsWith("XXXXXX")) {
            std::filesystem::remove_all(m_base.constData());
        }
    }

    QString socketPath;

private:
    QByteArray m_base;
};

TEST_F(SingleInstancePeerTest, OnlyPeersOfTheSameUserAreHeard) {
    MemoryLogSink log;
    {
        SingleInstance guard(log, socketPath);
        ASSERT_EQ(guard.terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
                  SingleInstance::Decision::run);
        QSignalSpy callbacks(&guard, &SingleInstance::callbackReceived);

        // The same user is answered: the check below can tell the two apart.
        EXPECT_EQ(waitForPeer(forkPeer(socketPath, std::nullopt)), gotAnswer);
        EXPECT_EQ(callbacks.size(), 1);

        // Another user cannot even reach the socket through its directory...
        EXPECT_EQ(waitForPeer(forkPeer(socketPath, nobody)), connectDenied);

        // ...and when the file system would let it, the guard itself refuses it unheard.
        ASSERT_EQ(::chmod(QFile::encodeName(socketDirectory(socketPath)).constData(), 0711), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(socketPath).constData(), 0777), 0);
        log.clear();
        EXPECT_EQ(waitForPeer(forkPeer(socketPath, nobody)), gotEndOfFile);
        QTest::qWait(20);
        EXPECT_EQ(callbacks.size(), 1);
        EXPECT_EQ(
            log.messages(QStringLiteral("lifecycle")),
            QStringList{QStringLiteral("single instance: refused a connection from another user")});
        EXPECT_FALSE(allLogText(log).contains(u"fake-peer-code"));
    }
}

TEST_F(SingleInstancePeerTest, CommandsFromAnotherUserAreNotRun) {
    MemoryLogSink log;
    {
        SingleInstance guard(log, socketPath);
        ASSERT_EQ(guard.terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
                  SingleInstance::Decision::run);
        int commands = 0;
        guard.setCommandHandler([&](const QJsonObject&, std::shared_ptr<ControlReply> reply) {
            ++commands;
            reply->finish(0);
        });
        const char* const request = "command {\"command\":\"sign-out\"}\n";
        EXPECT_EQ(waitForPeer(forkPeer(socketPath, std::nullopt, request)), gotAnswer);
        EXPECT_EQ(commands, 1);

        ASSERT_EQ(::chmod(QFile::encodeName(socketDirectory(socketPath)).constData(), 0711), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(socketPath).constData(), 0777), 0);
        EXPECT_EQ(waitForPeer(forkPeer(socketPath, nobody, request)), gotEndOfFile);
        QTest::qWait(20);
        EXPECT_EQ(commands, 1);
    }
}

TEST(SingleInstanceArgumentsTest, FindsTheCallbackURLAmongTheArguments) {
    const auto found = [](QStringList arguments) {
        const std::optional<QUrl> url = SingleInstance::callbackURL(arguments);
        return url ? url->toString(QUrl::FullyEncoded) : QStringLiteral("none");
    };
    EXPECT_EQ(found({QStringLiteral("vuvovuvad"), QStringLiteral("--flag"),
                     QStringLiteral("vuvovuvad://callback?code=1"),
                     QStringLiteral("vuvovuvad://callback?code=2")}),
              QStringLiteral("vuvovuvad://callback?code=1"));
    EXPECT_EQ(found({QStringLiteral("vuvovuvad"), QStringLiteral("VuvoVuvad://callback?x")}),
              QStringLiteral("vuvovuvad://callback?x"));
    EXPECT_EQ(found({QStringLiteral("vuvovuvad")}), QStringLiteral("none"));
    // The program name is never the URL, nor is a URL of another scheme.
    EXPECT_EQ(found({QStringLiteral("vuvovuvad://callback?code=1")}), QStringLiteral("none"));
    EXPECT_EQ(found({QStringLiteral("vuvovuvad"), QStringLiteral("https://web.test/?code=1")}),
              QStringLiteral("none"));
}

TEST(SingleInstanceArgumentsTest, TheSocketLivesInTheRuntimeDirectory) {
    EXPECT_EQ(SingleInstance::defaultSocketPath(),
              qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/vuvovuvad/") +
                  Configuration::applicationIdentifier() + QStringLiteral(".socket"));
}

} // namespace
} // namespace vuvo::testing
