#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/platform/ControlReply.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "tests/app/support/EnvironmentOverride.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/support/SignInTesting.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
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
    // Without its socket the agent could not be reached nor kept to one copy: it does not run.
    EXPECT_EQ(m_guard.terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
              SingleInstance::Decision::refuse);
    EXPECT_FALSE(m_guard.isListening());
    const QStringList lines = m_log.messages(QStringLiteral("lifecycle"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().contains(u"belongs to another user")) << lines.front().toStdString();
    EXPECT_EQ(m_log.entries().front().level, LogLevel::error);
}

// A first copy in a helper process that serves until the test ends it.
class RunningCopy {
public:
    explicit RunningCopy(const QString& socketPath)
        : m_process(startHelper(socketPath, {}, 120000)) {}
    ~RunningCopy() {
        if (m_pid > 0 && m_process->state() != QProcess::NotRunning) {
            ::kill(m_pid, SIGCONT);
            m_process->kill();
            m_process->waitForFinished();
        }
    }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    // Runs the loop until the copy says it is the running one.
    bool waitUntilRunning() {
        m_process->waitForStarted();
        m_pid = static_cast<pid_t>(m_process->processId());
        return m_pid > 0 && QTest::qWaitFor(
                                [this] {
                                    m_output += m_process->readAllStandardOutput();
                                    return m_output.contains("RUNNING\n");
                                },
                                20000);
    }
    // Kept from the start: once the process has ended QProcess says 0, and kill(0, ...) would
    // signal every process of this group.
    pid_t pid() const { return m_pid; }
    void killHard() {
        ASSERT_GT(m_pid, 0);
        ::kill(m_pid, SIGKILL);
        m_process->waitForFinished();
    }

private:
    std::unique_ptr<QProcess> m_process;
    pid_t m_pid = 0;
    QByteArray m_output;
};

TEST_F(SingleInstanceTest, AStoppedCopyKeepsItsPlace) {
    RunningCopy first(m_socketPath);
    ASSERT_TRUE(first.waitUntilRunning());
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);

    // The first copy still lives: the second must neither take its socket nor run beside it.
    const HelperRun second = runHelper(m_socketPath, {});
    EXPECT_EQ(second.exitCode, 1);
    const QByteArray message = "Another instance is running (pid " +
                               QByteArray::number(qint64(first.pid())) +
                               ") but could not be reached; this copy is exiting.";
    EXPECT_EQ(second.standardError, message + '\n');
    EXPECT_EQ(second.standardOutput, "LOG error lifecycle " + message + '\n');
    EXPECT_TRUE(QFileInfo::exists(m_socketPath));

    // A command says so too, rather than that nothing runs.
    QStringList lines;
    EXPECT_EQ(SingleInstance::sendCommand(
                  m_socketPath, QJsonObject{{QStringLiteral("command"), QStringLiteral("status")}},
                  [&lines](const QString& line, bool isError) {
                      EXPECT_TRUE(isError);
                      lines.append(line);
                  }),
              1);
    EXPECT_EQ(
        lines,
        QStringList{
            QStringLiteral("The running copy (pid %1) did not answer.").arg(qint64(first.pid()))});

    // Going on, it is still the one copy, and it is reached again.
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    const HelperRun third = runHelper(m_socketPath, {});
    EXPECT_EQ(third.exitCode, 0);
    EXPECT_EQ(third.standardError, anotherInstanceMessage(qint64(first.pid())) + '\n');
}

TEST_F(SingleInstanceTest, AKilledCopyIsTakenOver) {
    RunningCopy first(m_socketPath);
    ASSERT_TRUE(first.waitUntilRunning());
    first.killHard();
    // It left its socket file behind; its lock went with it.
    ASSERT_TRUE(QFileInfo::exists(m_socketPath));

    const HelperRun second = runHelper(m_socketPath, {});
    EXPECT_EQ(second.exitCode, 3);
    EXPECT_EQ(second.standardOutput, "RUNNING\n");
    EXPECT_TRUE(second.standardError.isEmpty()) << second.standardError.toStdString();
}

TEST_F(SingleInstanceTest, ASocketPathTooLongIsRefusedWithASentence) {
    const QString tooLong = qEnvironmentVariable("XDG_RUNTIME_DIR") + u'/' +
                            QString(SingleInstance::longestSocketPath, u'd') +
                            QStringLiteral("/agent.socket");
    SingleInstance guard(m_log, tooLong);
    EXPECT_EQ(guard.terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
              SingleInstance::Decision::refuse);
    EXPECT_FALSE(guard.isListening());
    const QStringList lines = m_log.messages(QStringLiteral("lifecycle"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().contains(u"more than the 107 a local socket allows"))
        << lines.front().toStdString();

    QStringList output;
    EXPECT_EQ(SingleInstance::sendCommand(
                  tooLong, QJsonObject{{QStringLiteral("command"), QStringLiteral("status")}},
                  [&output](const QString& line, bool) { output.append(line); }),
              1);
    EXPECT_EQ(output, lines);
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

// Runs `attack` in a forked child as another user, and its status. Only system calls in
// `attack`: the parent has threads.
int asAnotherUser(const std::function<int()>& attack) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            ::_exit(20);
        }
        ::_exit(attack());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Without XDG_RUNTIME_DIR, as on a console login without a session manager, with a shared
// temporary folder (sticky, writable by all, as /tmp is) that another user can write to first.
// Runs only as root, which can start that other user.
class SingleInstanceWithoutRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
        m_shared = QFile::encodeName(QDir::tempPath()) + "/vuvo-shared-XXXXXX";
        ASSERT_NE(::mkdtemp(m_shared.data()), nullptr);
        ASSERT_EQ(::chmod(m_shared.constData(), 01777), 0);
        m_temporary.emplace("TMPDIR", m_shared);
        m_runtime.emplace("XDG_RUNTIME_DIR", std::nullopt);
    }

    void TearDown() override {
        m_state.reset();
        m_runtime.reset();
        m_temporary.reset();
        if (!m_shared.isEmpty() && !m_shared.endsWith("XXXXXX")) {
            std::filesystem::remove_all(m_shared.constData());
        }
    }

    // The home's state folder, which the agent's folder goes into; `shared` puts it inside the
    // shared folder, where the other user can prepare it.
    QString pointStateHome(bool shared) {
        const QString state = shared ? QFile::decodeName(m_shared) + QStringLiteral("/state")
                                     : QString::fromStdString(m_home.path().string());
        if (shared) {
            EXPECT_TRUE(QDir().mkpath(state));
            ::chmod(QFile::encodeName(state).constData(), 01777);
        }
        m_state.emplace("XDG_STATE_HOME", QFile::encodeName(state));
        return state;
    }

    QByteArray m_shared;
    tern::testing::TemporaryDirectory m_home;
    std::optional<EnvironmentOverride> m_temporary;
    std::optional<EnvironmentOverride> m_runtime;
    std::optional<EnvironmentOverride> m_state;
};

TEST_F(SingleInstanceWithoutRuntimeTest, AFolderAnotherUserMadeInTheTemporaryFolderIsNoHindrance) {
    const QString state = pointStateHome(false);
    // Where a shared temporary folder would hold this user's socket folder.
    const QByteArray squatted =
        m_shared + "/vuvovuvad-" + QByteArray::number(qulonglong(::geteuid()));
    ASSERT_EQ(asAnotherUser([&squatted] { return ::mkdir(squatted.constData(), 0777); }), 0);

    MemoryLogSink log;
    SingleInstance guard(log);
    EXPECT_EQ(guard.terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
              SingleInstance::Decision::run);
    EXPECT_TRUE(guard.isListening());
    EXPECT_TRUE(guard.socketPath().startsWith(state + u'/')) << guard.socketPath().toStdString();
    EXPECT_EQ(modeOf(socketDirectory(guard.socketPath())), 0700u);
    EXPECT_TRUE(log.entries().empty());
    // A second copy finds it there.
    const HelperRun second = runHelper(guard.socketPath(), {});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.standardError, anotherInstanceMessage(::getpid()) + '\n');
}

struct PreparedFolderCase {
    const char* name;
    // Run as the other user with the state home; 0 when it prepared its trap.
    int (*prepare)(const char* state);
    const char* sentence;
    friend void PrintTo(const PreparedFolderCase& c, std::ostream* out) { *out << c.name; }
};

int makeAgentFolder(const char* state) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/vuvovuvad", state);
    return ::mkdir(path, 0777) == 0 && ::chmod(path, 0777) == 0 ? 0 : 1;
}

int makeRunFolder(const char* state) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/vuvovuvad/run", state);
    return makeAgentFolder(state) == 0 && ::mkdir(path, 0777) == 0 && ::chmod(path, 0777) == 0 ? 0
                                                                                               : 1;
}

int makeRunLink(const char* state, const char* target) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/vuvovuvad/run", state);
    return makeAgentFolder(state) == 0 && ::symlink(target, path) == 0 ? 0 : 1;
}

class SingleInstancePreparedFolderTest : public SingleInstanceWithoutRuntimeTest,
                                         public ::testing::WithParamInterface<PreparedFolderCase> {
};

TEST_P(SingleInstancePreparedFolderTest, IsRefusedWithASentence) {
    const QByteArray state = QFile::encodeName(pointStateHome(true));
    const PreparedFolderCase& example = GetParam();
    ASSERT_EQ(asAnotherUser([&state, &example] { return example.prepare(state.constData()); }), 0);

    MemoryLogSink log;
    SingleInstance guard(log);
    EXPECT_EQ(guard.terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
              SingleInstance::Decision::refuse);
    EXPECT_FALSE(guard.isListening());
    EXPECT_FALSE(QFileInfo::exists(guard.socketPath()));
    EXPECT_FALSE(QFileInfo::exists(SingleInstance::lockPath(guard.socketPath())));
    const QStringList lines = log.messages(QStringLiteral("lifecycle"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().contains(QLatin1StringView(example.sentence)))
        << lines.front().toStdString();

    // The agent itself says why on standard error and exits with 1.
    const HelperRun copy = runHelper(guard.socketPath(), {});
    EXPECT_EQ(copy.exitCode, 1);
    EXPECT_EQ(copy.standardError, lines.front().toUtf8() + '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Traps, SingleInstancePreparedFolderTest,
    ::testing::Values(
        PreparedFolderCase{"folderOfAnotherUser", &makeRunFolder, "belongs to another user"},
        PreparedFolderCase{"linkToAFolderOfAnotherUser",
                           [](const char* state) {
                               char elsewhere[4096];
                               std::snprintf(elsewhere, sizeof elsewhere, "%s/elsewhere", state);
                               return ::mkdir(elsewhere, 0777) == 0 ? makeRunLink(state, elsewhere)
                                                                    : 1;
                           },
                           "is a symbolic link"},
        PreparedFolderCase{"linkToAFolderOfTheUser",
                           [](const char* state) { return makeRunLink(state, "/root"); },
                           "is a symbolic link"},
        PreparedFolderCase{"fileInsteadOfAFolder",
                           [](const char* state) {
                               char path[4096];
                               std::snprintf(path, sizeof path, "%s/vuvovuvad/run", state);
                               const int file =
                                   makeAgentFolder(state) == 0 ? ::creat(path, 0666) : -1;
                               return file >= 0 ? 0 : 1;
                           },
                           "is not a folder"},
        // Only the parent: the agent's own folder in it could be swapped later.
        PreparedFolderCase{"parentOfAnotherUser", &makeAgentFolder, "Other users can change"}),
    [](const auto& example) { return std::string(example.param.name); });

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
    EXPECT_EQ(SingleInstance::lockPath(QStringLiteral("/run/user/1/a.socket")),
              QStringLiteral("/run/user/1/a.socket.lock"));
}

TEST(SingleInstanceArgumentsTest, WithoutARuntimeDirectoryTheSocketStaysUnderTheHome) {
    const EnvironmentOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
    const QString name = Configuration::applicationIdentifier() + QStringLiteral(".socket");
    const QString home = QDir::homePath();
    for (const auto& [state, expected] :
         {std::pair(std::optional<QByteArray>("/state/home"), QStringLiteral("/state/home")),
          std::pair(std::optional<QByteArray>(), home + QStringLiteral("/.local/state")),
          std::pair(std::optional<QByteArray>(""), home + QStringLiteral("/.local/state")),
          std::pair(std::optional<QByteArray>("relative/state"),
                    home + QStringLiteral("/.local/state"))}) {
        const EnvironmentOverride stateHome("XDG_STATE_HOME", state);
        EXPECT_EQ(SingleInstance::defaultSocketPath(),
                  expected + QStringLiteral("/vuvovuvad/run/") + name);
    }
}

} // namespace
} // namespace vuvo::testing
