#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/auth/Session.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/contacts/ContactsAuthorization.h"
#include "VuvoVuvad/control/ControlCommands.h"
#include "VuvoVuvad/control/ControlServer.h"
#include "VuvoVuvad/platform/ControlReply.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "core/account/CardWall.h"
#include "core/account/CardWallState.h"
#include "core/account/CardWallStore.h"
#include "core/messages/CollectionPreferences.h"
#include "core/sources/SourceTexts.h"
#include "core/support/ISO8601.h"
#include "tests/app/support/InMemorySecretStore.h"
#include "tests/app/support/InMemorySettingsStore.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/IPhoneBackupWriter.h"
#include "tests/support/MessagesDatabaseBuilder.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;

constexpr int realTimeLimitMs = 20000;

struct Line {
    QString text;
    bool isError = false;
    bool operator==(const Line&) const = default;
};

Line out(const QString& text) {
    return Line{text, false};
}

Line err(const QString& text) {
    return Line{text, true};
}

void PrintTo(const Line& line, std::ostream* stream) {
    *stream << (line.isError ? "err " : "out ") << line.text.toStdString();
}

QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

QString socketPathIn(const tern::testing::TemporaryDirectory& directory) {
    return QString::fromStdString((directory / "instance" / "agent.socket").string());
}

// A later copy handing over one command: sendCommand() blocks, so it runs on a thread of its
// own while this thread's event loop serves it.
class Client {
public:
    Client(const QString& socketPath, const QJsonObject& command)
        : m_result(std::async(std::launch::async, [this, socketPath, command] {
            return SingleInstance::sendCommand(socketPath, command,
                                               [this](const QString& text, bool isError) {
                                                   const std::lock_guard lock(m_mutex);
                                                   m_lines.push_back(Line{text, isError});
                                               });
        })) {}

    ~Client() {
        if (m_result.valid()) {
            m_result.wait();
        }
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::vector<Line> linesSoFar() const {
        const std::lock_guard lock(m_mutex);
        return m_lines;
    }

    bool hasEnded() const { return m_result.wait_for(0s) == std::future_status::ready; }

    // Runs the event loop (calling `tick` meanwhile) until the command has been answered.
    std::optional<int> wait(const std::function<void()>& tick = {}) {
        const bool ended = QTest::qWaitFor(
            [&] {
                if (tick) {
                    tick();
                }
                return hasEnded();
            },
            realTimeLimitMs);
        if (!ended) {
            ADD_FAILURE() << "the command was not answered in time";
            return std::nullopt;
        }
        return m_result.get();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
    std::future<std::optional<int>> m_result;
};

struct ClientRun {
    std::optional<int> status;
    std::vector<Line> lines;
};

ClientRun send(const QString& socketPath, const QJsonObject& command,
               const std::function<void()>& tick = {}) {
    Client client(socketPath, command);
    ClientRun run;
    run.status = client.wait(tick);
    run.lines = client.linesSoFar();
    return run;
}

// Runs the event loop until `condition` holds; false after the real-time limit.
bool waitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, realTimeLimitMs);
}

// A peer that speaks raw bytes: connects, writes `request` and reads until the connection ends
// (or, with `leaveAfterGreeting`, until the first line and then hangs up). Plain system calls on
// a thread of its own.
std::future<QByteArray> rawPeer(const QString& socketPath, QByteArray request,
                                bool leaveAfterGreeting = false) {
    const QByteArray name = QFile::encodeName(socketPath);
    return std::async(std::launch::async, [name, request, leaveAfterGreeting] {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
        timeval timeout{10, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        QByteArray received;
        if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                0 &&
            ::send(descriptor, request.constData(), static_cast<std::size_t>(request.size()),
                   MSG_NOSIGNAL) == request.size()) {
            char buffer[4096];
            for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
                received.append(buffer, got);
                if (leaveAfterGreeting && received.contains('\n')) {
                    break;
                }
            }
        }
        ::close(descriptor);
        return received;
    });
}

QByteArray finish(std::future<QByteArray>& peer) {
    if (!waitFor([&] { return peer.wait_for(0s) == std::future_status::ready; })) {
        ADD_FAILURE() << "the raw peer did not end";
        return {};
    }
    return peer.get();
}

QByteArray pidLine() {
    return "pid " + QByteArray::number(qint64(::getpid())) + '\n';
}

// The running copy, with a command handler of the test's.
class ControlWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_guard->terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
                  SingleInstance::Decision::run);
        m_guard->setCommandHandler(
            [this](const QJsonObject& command, std::shared_ptr<ControlReply> reply) {
                m_commands.push_back(command);
                if (m_handler) {
                    m_handler(command, std::move(reply));
                }
            });
    }

    tern::testing::TemporaryDirectory m_directory;
    QString m_socketPath = socketPathIn(m_directory);
    MemoryLogSink m_log;
    std::unique_ptr<SingleInstance> m_guard = std::make_unique<SingleInstance>(m_log, m_socketPath);
    SingleInstance::CommandHandler m_handler;
    std::vector<QJsonObject> m_commands;
};

TEST_F(ControlWireTest, TheAnswerArrivesInOrderWithItsStatus) {
    const QString multiLine = QStringLiteral("first\nsecond \"quoted\" \\ tab\t end");
    const QString unicode = QStringLiteral("caf\u00e9 \u2603 \U0001F600");
    m_handler = [&](const QJsonObject&, std::shared_ptr<ControlReply> reply) {
        reply->print(QStringLiteral("one"));
        reply->printError(multiLine);
        reply->print(unicode);
        reply->print(QString());
        reply->finish(3);
    };
    const QJsonObject command = json(R"({"command":"status","showAccount":true})");
    const ClientRun run = send(m_socketPath, command);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.lines, (std::vector<Line>{out(QStringLiteral("one")), err(multiLine),
                                            out(unicode), out(QString())}));
    ASSERT_EQ(m_commands.size(), 1u);
    EXPECT_EQ(m_commands.front(), command);
    // The guard keeps serving: the next copy is heard as well.
    EXPECT_EQ(send(m_socketPath, command).status, 3);
}

TEST_F(ControlWireTest, TheStatusIsTheFirstFinishAndNothingFollowsIt) {
    struct Case {
        std::function<void(ControlReply&)> answer;
        int status;
        std::vector<Line> lines;
    };
    const std::vector<Case> cases{
        {[](ControlReply& reply) { reply.finish(0); }, 0, {}},
        {[](ControlReply& reply) { reply.finish(255); }, 255, {}},
        {[](ControlReply& reply) {
             reply.print(QStringLiteral("before"));
             reply.finish(0);
             reply.print(QStringLiteral("after"));
             reply.printError(QStringLiteral("after"));
             reply.finish(5);
         },
         0,
         {out(QStringLiteral("before"))}},
        // A reply that goes away unfinished ends the answer with status 1.
        {[](ControlReply& reply) { reply.print(QStringLiteral("half")); },
         1,
         {out(QStringLiteral("half"))}},
    };
    for (const Case& testCase : cases) {
        m_handler = [&](const QJsonObject&, std::shared_ptr<ControlReply> reply) {
            testCase.answer(*reply);
        };
        const ClientRun run = send(m_socketPath, json(R"({"command":"x"})"));
        EXPECT_EQ(run.status, testCase.status);
        EXPECT_EQ(run.lines, testCase.lines);
    }
}

TEST_F(ControlWireTest, AnAnswerMayTakeLongerThanTheGreetingsTimeLimit) {
    std::shared_ptr<ControlReply> held;
    m_handler = [&](const QJsonObject&, std::shared_ptr<ControlReply> reply) {
        reply->print(QStringLiteral("waiting"));
        held = std::move(reply);
    };
    Client client(m_socketPath, json(R"({"command":"sign-in"})"));
    ASSERT_TRUE(waitFor([&] { return held != nullptr; }));
    // Longer than any wait of the hand-off (3 s for the greeting, 5 s for a request).
    QTest::qWait(5500);
    EXPECT_FALSE(client.hasEnded());
    EXPECT_EQ(client.linesSoFar(), std::vector<Line>{out(QStringLiteral("waiting"))});
    held->print(QStringLiteral("done"));
    held->finish(0);
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(client.linesSoFar(),
              (std::vector<Line>{out(QStringLiteral("waiting")), out(QStringLiteral("done"))}));
}

TEST_F(ControlWireTest, WithoutAHandlerOrWithOneThatThrowsTheAnswerIsAnError) {
    m_guard->setCommandHandler({});
    ClientRun run = send(m_socketPath, json(R"({"command":"status"})"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines,
              std::vector<Line>{err(QStringLiteral("The running copy does not take commands."))});

    m_guard->setCommandHandler([](const QJsonObject&, std::shared_ptr<ControlReply> reply) {
        reply->print(QStringLiteral("started"));
        throw tern::Error("The fake step failed.");
    });
    run = send(m_socketPath, json(R"({"command":"status"})"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines, (std::vector<Line>{out(QStringLiteral("started")),
                                            err(QStringLiteral("The fake step failed."))}));
}

TEST_F(ControlWireTest, TheRunningCopyGoingAwayMidCommandEndsWithStatusOne) {
    std::shared_ptr<ControlReply> held;
    m_handler = [&](const QJsonObject&, std::shared_ptr<ControlReply> reply) {
        reply->print(QStringLiteral("partial"));
        held = std::move(reply);
    };
    Client client(m_socketPath, json(R"({"command":"scan-now"})"));
    ASSERT_TRUE(waitFor([&] { return !client.linesSoFar().empty(); }));
    m_guard.reset();
    EXPECT_EQ(client.wait(), 1);
    EXPECT_EQ(client.linesSoFar(),
              (std::vector<Line>{out(QStringLiteral("partial")),
                                 err(SingleInstance::stoppedAnsweringMessage())}));
    // The command may still answer: its output goes nowhere.
    EXPECT_FALSE(held->isConnected());
    held->print(QStringLiteral("late"));
    held->finish(0);
}

TEST_F(ControlWireTest, AReplyWhosePeerHungUpDropsItsOutput) {
    std::shared_ptr<ControlReply> held;
    m_handler = [&](const QJsonObject&, std::shared_ptr<ControlReply> reply) {
        held = std::move(reply);
    };
    std::future<QByteArray> peer =
        rawPeer(m_socketPath, "command {\"command\":\"sign-in\"}\n", /*leaveAfterGreeting=*/true);
    EXPECT_EQ(finish(peer), pidLine());
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(waitFor([&] { return !held->isConnected(); }));
    bool delivered = false;
    held->afterDelivery([&] { delivered = true; });
    held->print(QStringLiteral("nobody reads this"));
    held->finish(0);
    EXPECT_TRUE(waitFor([&] { return delivered; }));
}

TEST_F(ControlWireTest, AfterDeliveryRunsOnceTheAnswerIsOut) {
    std::vector<QString> events;
    m_handler = [&](const QJsonObject&, std::shared_ptr<ControlReply> reply) {
        reply->print(QStringLiteral("Quitting."));
        reply->finish(0);
        reply->afterDelivery([&] { events.push_back(QStringLiteral("delivered")); });
    };
    const ClientRun run = send(m_socketPath, json(R"({"command":"quit"})"));
    events.push_back(QStringLiteral("answered"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, std::vector<Line>{out(QStringLiteral("Quitting."))});
    ASSERT_TRUE(waitFor([&] { return events.size() == 2; }));
}

TEST_F(ControlWireTest, GarbageFromAPeerIsAnsweredOrDropped) {
    QSignalSpy activations(m_guard.get(), &SingleInstance::activationRequested);
    const QByteArray unreadable =
        pidLine() + "err \"The running copy could not read the command.\"\nexit 1\n";
    struct Case {
        QByteArray request;
        QByteArray answer;
    };
    const std::vector<Case> cases{
        {"command not json\n", unreadable},
        {"command [1,2]\n", unreadable},
        {"command \"text\"\n", unreadable},
        {"command \n", unreadable},
        // Not a request at all: greeted, then let go.
        {"hello\n", pidLine()},
        // Far longer than any request, without its end: dropped unanswered.
        {QByteArray(20000, 'x'), QByteArray()},
    };
    for (const Case& testCase : cases) {
        std::future<QByteArray> peer = rawPeer(m_socketPath, testCase.request);
        EXPECT_EQ(finish(peer), testCase.answer) << testCase.request.left(40).toStdString();
    }
    EXPECT_TRUE(m_commands.empty());
    EXPECT_EQ(activations.size(), 0);

    // Whatever follows a command is not a second request.
    m_handler = [](const QJsonObject&, std::shared_ptr<ControlReply> reply) { reply->finish(4); };
    std::future<QByteArray> peer =
        rawPeer(m_socketPath, "command {\"command\":\"a\"}\nactivate\ncommand {}\n");
    EXPECT_EQ(finish(peer), pidLine() + "exit 4\n");
    EXPECT_EQ(m_commands.size(), 1u);
    EXPECT_EQ(activations.size(), 0);
}

// The running copy's reading of one request line, on its own.
TEST(ControlRequestTest, EachRequestLineReadsAsItsKind) {
    using Kind = SingleInstance::Request::Kind;
    struct Case {
        QByteArray line;
        Kind kind;
        bool hasCommand = false;
    };
    const std::vector<Case> cases{
        {"activate", Kind::activate},
        {"activate ", Kind::unknown},
        {"Activate", Kind::unknown},
        {"callback vuvovuvad://callback?code=fake", Kind::callback},
        {"callback VUVOVUVAD://callback?code=fake", Kind::callback},
        {"callback https://example.invalid/?code=fake", Kind::unknown},
        {"callback vuvovuvad://call back", Kind::unknown},
        {"callback ", Kind::unknown},
        {"command {\"command\":\"pause\"}", Kind::command, true},
        {"command {}", Kind::command, true},
        {"command [1]", Kind::command, false},
        {"command not json", Kind::command, false},
        {"command", Kind::unknown},
        {"", Kind::unknown},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.line.toStdString());
        const SingleInstance::Request request = SingleInstance::decodeRequest(testCase.line);
        EXPECT_EQ(request.kind, testCase.kind);
        EXPECT_EQ(request.command.has_value(), testCase.hasCommand);
        EXPECT_EQ(request.callback.isValid(), testCase.kind == Kind::callback);
    }
    EXPECT_EQ(SingleInstance::decodeRequest("command {\"command\":\"pause\"}").command,
              json(R"({"command":"pause"})"));
}

TEST(ControlClientTest, NoCopyListeningIsNoAnswer) {
    const tern::testing::TemporaryDirectory directory;
    const QString path = socketPathIn(directory);
    const auto ignore = [](const QString&, bool) { ADD_FAILURE() << "unexpected output"; };
    EXPECT_EQ(SingleInstance::sendCommand(path, json(R"({"command":"status"})"), ignore),
              std::nullopt);

    // A socket file that a crashed copy left behind.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(descriptor);
    EXPECT_EQ(SingleInstance::sendCommand(path, json(R"({"command":"status"})"), ignore),
              std::nullopt);
}

// A listener that answers every connection with a fixed script and then hangs up, standing in
// for a running copy that misbehaves (or for an older one).
class ScriptedCopy {
public:
    ScriptedCopy(const QString& path, QByteArray script)
        : m_script(std::move(script)) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(m_server.listen(path));
        QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this] {
            QLocalSocket* socket = m_server.nextPendingConnection();
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                m_received += socket->readAll();
                if (m_received.contains('\n')) {
                    socket->write(m_script);
                    socket->disconnectFromServer();
                }
            });
        });
    }

    const QByteArray& received() const { return m_received; }

private:
    QLocalServer m_server;
    QByteArray m_script;
    QByteArray m_received;
};

TEST(ControlClientTest, ReadsWhatTheRunningCopySendsAndSurvivesWhatItShouldNot) {
    struct Case {
        const char* name;
        QByteArray script;
        std::optional<int> status;
        std::vector<Line> lines;
    };
    const std::vector<Case> cases{
        {"a full answer",
         "pid 7\nout \"a\"\nerr \"b\"\nexit 9\n",
         9,
         {out(QStringLiteral("a")), err(QStringLiteral("b"))}},
        {"lines it does not know are skipped",
         "pid 7\nprogress 50\nout [1]\nout \"x\" trailing\nout \"kept\"\nexit 0\n",
         0,
         {out(QStringLiteral("kept"))}},
        {"an unreadable status", "pid 7\nexit soon\n", 1, {}},
        {"the answer breaks off",
         "pid 7\nout \"partial\"\nout \"cut",
         1,
         {out(QStringLiteral("partial")), err(SingleInstance::stoppedAnsweringMessage())}},
        // A copy of an older kind greets and hangs up.
        {"greeted and let go", "pid 7\n", 1, {err(SingleInstance::stoppedAnsweringMessage())}},
        {"not a copy of the agent", "hello\n", std::nullopt, {}},
        {"silent", "", std::nullopt, {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const tern::testing::TemporaryDirectory directory;
        const QString path = socketPathIn(directory);
        const ScriptedCopy copy(path, testCase.script);
        const ClientRun run = send(path, json(R"({"command":"status","showAccount":false})"));
        EXPECT_EQ(run.status, testCase.status);
        EXPECT_EQ(run.lines, testCase.lines);
        EXPECT_EQ(copy.received(), "command {\"command\":\"status\",\"showAccount\":false}\n");
    }
}

// The command line

TEST(ControlCommandsTest, ParsesEachCommand) {
    struct Case {
        std::vector<const char*> arguments;
        const char* command;    // compact JSON, or null when the line is refused
        const char* error = ""; // a part of the refusal
    };
    const std::vector<Case> cases{
        {{"--status"}, R"({"command":"status","showAccount":false})"},
        {{"--status", "--show-account"}, R"({"command":"status","showAccount":true})"},
        {{"--show-account", "--status"}, R"({"command":"status","showAccount":true})"},
        {{"--sign-in"}, R"({"command":"sign-in"})"},
        {{"--cancel-sign-in"}, R"({"command":"cancel-sign-in"})"},
        {{"--sign-out"}, R"({"command":"sign-out"})"},
        {{"--dismiss-account-notice"}, R"({"command":"dismiss-account-notice"})"},
        {{"--scan-now"}, R"({"command":"scan-now"})"},
        {{"--pause"}, R"({"command":"pause"})"},
        {{"--resume"}, R"({"command":"resume"})"},
        {{"--rescan"}, R"({"command":"rescan"})"},
        {{"--allow-contacts"}, R"({"command":"allow-contacts"})"},
        {{"--mode", "metadataOnly"}, R"({"command":"mode","mode":"metadataOnly"})"},
        {{"--mode=withBodies"}, R"({"command":"mode","mode":"withBodies"})"},
        {{"--scope", "knownContactsOnly"}, R"({"command":"scope","scope":"knownContactsOnly"})"},
        {{"--scope=allThreads"}, R"({"command":"scope","scope":"allThreads"})"},
        {{"--quit"}, R"({"command":"quit"})"},
        {{"--source"}, R"({"command":"source"})"},
        {{"--source", "default"}, R"({"command":"source","source":"default"})"},
        {{"--source", "/backups/00008110"}, R"({"command":"source","source":"/backups/00008110"})"},
        {{"--source=/copies/chat.db"}, R"({"command":"source","source":"/copies/chat.db"})"},
        {{"--device", "Test iPhone"}, R"({"command":"device","device":"Test iPhone"})"},
        {{"--device=00008110"}, R"({"command":"device","device":"00008110"})"},
        {{"--help"}, R"({"command":"help"})"},
        {{"-h"}, R"({"command":"help"})"},
        {{"--pause", "--bogus", "--help"}, R"({"command":"help"})"},

        {{}, nullptr, "No command given."},
        {{"--bogus"}, nullptr, "Unknown option --bogus."},
        {{"--Status"}, nullptr, "Unknown option --Status."},
        {{"status"}, nullptr, "Unexpected argument \"status\"."},
        {{"--pause", "extra"}, nullptr, "Unexpected argument \"extra\"."},
        {{"--pause", "--resume"}, nullptr, "Give one command at a time (--pause and --resume)."},
        {{"--status", "--status"}, nullptr, "Give one command at a time"},
        {{"--pause=now"}, nullptr, "--pause takes no value."},
        {{"--show-account"}, nullptr, "--show-account goes with --status."},
        {{"--sign-in", "--show-account"}, nullptr, "--show-account goes with --status."},
        {{"--mode"}, nullptr, "--mode needs a value: metadataOnly or withBodies."},
        {{"--mode", "--pause"}, nullptr, "--mode needs a value"},
        {{"--mode", "everything"},
         nullptr,
         "Unknown mode \"everything\": use metadataOnly or withBodies."},
        {{"--mode", "withbodies"}, nullptr, "Unknown mode \"withbodies\""},
        {{"--scope="}, nullptr, "Unknown scope \"\": use knownContactsOnly or allThreads."},
        {{"--scope", "all"}, nullptr, "Unknown scope \"all\""},
        {{"--source", "--pause"}, nullptr, "Give one command at a time (--source and --pause)."},
        {{"--source="}, nullptr, "--source needs a value: a database file, an iPhone backup"},
        {{"--device"},
         nullptr,
         "--device needs a value: the device's name or the name of its backup folder."},
        {{"--device="}, nullptr, "--device needs a value"},
        {{"--device", "  "}, nullptr, "--device needs a value"},
    };
    for (const Case& testCase : cases) {
        QStringList arguments{QStringLiteral("vuvovuvad")};
        for (const char* argument : testCase.arguments) {
            arguments.append(QString::fromUtf8(argument));
        }
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        QString error;
        const std::optional<QJsonObject> command = ControlCommands::parse(arguments, &error);
        if (testCase.command) {
            ASSERT_TRUE(command) << error.toStdString();
            EXPECT_EQ(QJsonDocument(*command).toJson(QJsonDocument::Compact),
                      QByteArray(testCase.command));
        } else {
            EXPECT_FALSE(command);
            EXPECT_TRUE(error.contains(QString::fromUtf8(testCase.error))) << error.toStdString();
            EXPECT_TRUE(error.endsWith(u'.')) << error.toStdString();
        }
    }
}

TEST(ControlCommandsTest, ASourcePathTravelsAbsoluteAsThisCopySeesIt) {
    // The running copy has a working directory of its own.
    QString error;
    const std::optional<QJsonObject> command = ControlCommands::parse(
        {QStringLiteral("vuvovuvad"), QStringLiteral("--source"), QStringLiteral("backups/phone")},
        &error);
    ASSERT_TRUE(command) << error.toStdString();
    EXPECT_EQ(command->value(u"source").toString(),
              QDir::currentPath() + QStringLiteral("/backups/phone"));
}

TEST(ControlCommandsTest, TellsACommandFromAStartOfTheAgent) {
    const auto isCommand = [](QStringList arguments) {
        return ControlCommands::isControlCommand(QStringList{QStringLiteral("vuvovuvad")} +
                                                 arguments);
    };
    EXPECT_FALSE(isCommand({}));
    EXPECT_FALSE(isCommand({QStringLiteral("vuvovuvad://callback?code=fake")}));
    EXPECT_TRUE(isCommand({QStringLiteral("--status")}));
    EXPECT_TRUE(isCommand({QStringLiteral("--bogus")}));
    EXPECT_TRUE(isCommand({QStringLiteral("-h")}));
    // The program name itself is never an option.
    EXPECT_FALSE(ControlCommands::isControlCommand({QStringLiteral("--status")}));
}

TEST(ControlCommandsTest, TheUsageListsEveryCommand) {
    const QString usage = ControlCommands::usage(QStringLiteral("agent-name"));
    EXPECT_TRUE(usage.startsWith(u"Usage: agent-name"));
    for (const char* option :
         {"--status", "--show-account", "--sign-in", "--cancel-sign-in", "--sign-out",
          "--dismiss-account-notice", "--scan-now", "--pause", "--resume", "--rescan",
          "--allow-contacts", "--mode metadataOnly|withBodies",
          "--scope knownContactsOnly|allThreads", "--source [PATH|default]", "--device NAME",
          "--quit", "--help"}) {
        EXPECT_TRUE(usage.contains(QString::fromUtf8(option))) << option;
    }
}

// A copy started with a command line, as the user starts it.
struct HelperRun {
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

HelperRun runHelper(const QString& socketPath, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VUVO_TEST_SOCKET_PATH"), socketPath);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(VUVO_CONTROL_HELPER), arguments);
    if (!waitFor([&] { return process.state() == QProcess::NotRunning; })) {
        ADD_FAILURE() << "the helper did not end";
        process.kill();
        process.waitForFinished();
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return HelperRun{process.exitCode(), process.readAllStandardOutput(),
                     process.readAllStandardError()};
}

TEST_F(ControlWireTest, ACopyStartedWithACommandPrintsTheAnswerAndExitsWithItsStatus) {
    m_handler = [](const QJsonObject& command, std::shared_ptr<ControlReply> reply) {
        reply->print(QStringLiteral("mode ") + command.value(u"mode").toString());
        reply->printError(QStringLiteral("a warning"));
        reply->print(QStringLiteral("two\nlines"));
        reply->finish(6);
    };
    const HelperRun run =
        runHelper(m_socketPath, {QStringLiteral("--mode"), QStringLiteral("withBodies")});
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_EQ(run.standardOutput, "mode withBodies\ntwo\nlines\n");
    EXPECT_EQ(run.standardError, "a warning\n");
}

// Whatever the running copy answers (its lines quote backend errors), the copy that prints it
// writes no byte that steers a terminal; the answer's own line breaks stay.
TEST_F(ControlWireTest, NothingInAnAnswerReachesTheTerminalAsAControl) {
    m_handler = [](const QJsonObject&, std::shared_ptr<ControlReply> reply) {
        reply->print(QStringLiteral("Sign-in failed: \x1b[31mREFUSED\x1b[0m \u202etxt.exe"));
        reply->print(QStringLiteral("two\nlines\r"));
        reply->printError(QStringLiteral("\x1b]0;title\x07\u009b2J\x7f") + QChar(0) +
                          QStringLiteral("end"));
        reply->finish(3);
    };
    const HelperRun run = runHelper(m_socketPath, {QStringLiteral("--pause")});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.standardOutput,
              "Sign-in failed: \\x1b[31mREFUSED\\x1b[0m \\u202etxt.exe\ntwo\nlines\\r\n");
    EXPECT_EQ(run.standardError, "\\x1b]0;title\\x07\\u009b2J\\u007f\\x00end\n");
}

TEST(ControlHelperTest, WithoutARunningCopyOrWithABadLineNothingIsSent) {
    const tern::testing::TemporaryDirectory directory;
    const QString path = socketPathIn(directory);

    HelperRun run = runHelper(path, {QStringLiteral("--status")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.standardOutput.isEmpty());
    EXPECT_EQ(run.standardError, ControlCommands::notRunningMessage().toUtf8() + '\n');
    EXPECT_EQ(ControlCommands::notRunningMessage(), QStringLiteral("Vuvo Vuvad is not running."));

    run = runHelper(path, {QStringLiteral("--mode"), QStringLiteral("loud")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.standardError, "Unknown mode \"loud\": use metadataOnly or withBodies.\n");

    // Help needs no running copy.
    run = runHelper(path, {QStringLiteral("--help")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.standardOutput,
              ControlCommands::usage(QStringLiteral("ControlHelper")).toUtf8() + '\n');
}

// The commands against a real app model: settings, keychain and log in memory, a virtual clock,
// no Full Disk Access (so no scan ever runs) and a backend address where nothing listens.
class ControlServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        m_server.reset();
        if (m_model) {
            const TaskOutcome<void> outcome = awaitOutcome(m_model->shutdown());
            EXPECT_FALSE(outcome.error);
            m_model.reset();
        }
    }

    // A stored session of a fake account, as a previous run left it.
    void storeSession() {
        Session session;
        session.refreshToken = QStringLiteral("fake-refresh-token");
        session.uid = QStringLiteral("fake-uid-1");
        session.email = QStringLiteral("person@example.invalid");
        session.handle = QStringLiteral("+15550000000");
        awaitOutcome(m_keychain.write(QStringLiteral("session"), session.toJSONText()));
    }

    AppModel& startModel() {
        AppModel::Dependencies with;
        with.settings = &m_settings;
        with.keychain = &m_keychain;
        with.network = &m_network;
        with.clock = &m_clock;
        with.logSink = &m_log;
        with.apiBaseURL = QStringLiteral("https://127.0.0.1:9");
        with.webBaseURL = QStringLiteral("https://web.invalid");
        with.auth.identityEndpoints = FirebaseIdentity::Endpoints{
            QStringLiteral("https://127.0.0.1:9"), QStringLiteral("https://127.0.0.1:9")};
        with.auth.openBrowser = [this](const QUrl& url) {
            m_openedPages.push_back(url);
            if (m_server) {
                m_server->signInURLOpened(url);
            }
            return true;
        };
        with.auth.openAccountPage = [](const QUrl&) { return true; };
        if (m_sourceFromSettings) {
            // The source the settings choose, and the real probe of it.
            with.collection = CollectorService::Options{std::nullopt, m_directory.path()};
        } else {
            with.collection =
                CollectorService::Options{m_directory / "chat.db", m_directory.path()};
            with.probeFullDiskAccess = [] { return false; };
        }
        with.isDebuggerAttached = [this] { return m_debuggerAttached; };
        with.openURL = [](const QUrl&) { return true; };
        with.relaunch = [] {};
        with.quit = [this] {
            if (m_onQuit) {
                m_onQuit();
            }
        };
        with.consentHook = [this] { return askedForConsent(); };
        m_model = std::make_unique<AppModel>(std::move(with));
        awaitOutcome(m_model->auth().waitForStoredSession());
        m_server = std::make_unique<ControlServer>(*m_model, m_guard);
        return *m_model;
    }

    void SetUp() override {
        ASSERT_EQ(m_guard.terminateIfAlreadyRunning({QStringLiteral("vuvovuvad")}),
                  SingleInstance::Decision::run);
    }

    QCoro::Task<bool> askedForConsent() {
        ++m_consentQuestions;
        co_return m_consentAnswer;
    }

    ClientRun command(const char* text, const std::function<void()>& tick = {}) {
        return send(m_socketPath, json(text), tick);
    }

    // The status report, which must come as one JSON object on one answer line.
    QJsonObject status(bool showAccount = false) {
        const ClientRun run = command(showAccount ? R"({"command":"status","showAccount":true})"
                                                  : R"({"command":"status"})");
        EXPECT_EQ(run.status, 0);
        if (run.lines.size() != 1 || run.lines.front().isError) {
            ADD_FAILURE() << "the status is not one line of output";
            return {};
        }
        QJsonParseError error{};
        const QJsonDocument document =
            QJsonDocument::fromJson(run.lines.front().text.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError);
        EXPECT_TRUE(document.isObject());
        m_lastStatusText = run.lines.front().text;
        return document.object();
    }

    tern::testing::TemporaryDirectory m_directory;
    QString m_socketPath = socketPathIn(m_directory);
    InMemorySettingsStore m_settings;
    InMemorySecretStore m_keychain;
    QNetworkAccessManager m_network;
    VirtualClock m_clock;
    MemoryLogSink m_log;
    SingleInstance m_guard{m_log, m_socketPath};
    std::vector<QUrl> m_openedPages;
    // What ends the process once the model has shut down.
    std::function<void()> m_onQuit;
    // The consent dialog of a window: how often it was shown, and what the user answers.
    int m_consentQuestions = 0;
    bool m_consentAnswer = false;
    bool m_debuggerAttached = false;
    bool m_sourceFromSettings = false;
    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<ControlServer> m_server;
    QString m_lastStatusText;
};

TEST_F(ControlServerTest, TheStatusReportsTheModelsState) {
    const tern::Date countedAt = VirtualClock::defaultWallStart() - 1h;
    {
        WatermarkStore watermarks(m_settings);
        watermarks.setWatermark(42);
        watermarks.setBackfillCursor(17);
        watermarks.setMessagesLast24hCount(5);
        watermarks.setMessagesLast24hAt(countedAt);
        tern::CollectionPreferences(m_settings).setMode(tern::CollectionMode::withBodies);
    }
    AppModel& model = startModel();
    model.collector().recordAbort(QStringLiteral("The fake scan was skipped."));
    model.cardWall().ingestRefused();
    QCoreApplication::processEvents();

    const QJsonObject report = status();
    std::vector<std::string> keys;
    for (const QString& key : report.keys()) {
        keys.push_back(key.toStdString());
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "account", "accountChangeNotice", "blockedReason", "cardWall",
                        "consecutiveFailures", "contacts", "cursors", "historyProgress", "last24h",
                        "mode", "newestSummary", "paused", "scanning", "scope", "signedIn",
                        "source", "statusIcon", "statusLabel", "update"}));
    EXPECT_EQ(report.value(u"signedIn"), QJsonValue(false));
    EXPECT_EQ(report.value(u"account"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(report.value(u"accountChangeNotice"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(report.value(u"blockedReason"), QJsonValue(*model.blockedReason()));
    EXPECT_EQ(report.value(u"statusIcon"), QJsonValue(QStringLiteral("paused")));
    EXPECT_EQ(report.value(u"statusLabel"), QJsonValue(model.statusAccessibilityLabel()));
    EXPECT_EQ(report.value(u"scanning"), QJsonValue(false));
    EXPECT_EQ(report.value(u"paused"), QJsonValue(false));
    EXPECT_EQ(report.value(u"contacts"), QJsonValue(QStringLiteral("notDetermined")));
    EXPECT_EQ(report.value(u"mode"), QJsonValue(QStringLiteral("withBodies")));
    EXPECT_EQ(report.value(u"scope"), QJsonValue(QStringLiteral("knownContactsOnly")));
    EXPECT_EQ(report.value(u"consecutiveFailures"), QJsonValue(0));
    // This build has no update settings: no update, and why.
    const QJsonObject update = report.value(u"update").toObject();
    EXPECT_EQ(update.value(u"awaitingAttention"), QJsonValue(false));
    EXPECT_EQ(update.value(u"automaticChecks"), QJsonValue(false));
    EXPECT_EQ(update.value(u"available"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(update.value(u"phase"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(update.value(u"configurationError"),
              QJsonValue(*model.updater().configurationError()));
    EXPECT_EQ(report.value(u"cursors").toObject(),
              json(R"({"watermark":42,"backfillCursor":17,"backfillDone":false})"));
    EXPECT_EQ(report.value(u"last24h").toObject(),
              (QJsonObject{{QStringLiteral("count"), 5},
                           {QStringLiteral("at"), QStringLiteral("2024-03-01T11:00:00Z")}}));

    const QString now = QString::fromStdString(tern::ISO8601::format(m_clock.wallNow()));
    EXPECT_EQ(report.value(u"cardWall").toObject(),
              (QJsonObject{{QStringLiteral("walled"), true},
                           {QStringLiteral("reason"), QJsonValue::Null},
                           {QStringLiteral("sinceMs"), QJsonValue::Null},
                           {QStringLiteral("refusedAt"), now},
                           {QStringLiteral("lastProbeAt"), QJsonValue::Null}}));

    const ScanSummary& newest = model.collector().history().front();
    EXPECT_EQ(report.value(u"newestSummary").toObject(),
              (QJsonObject{{QStringLiteral("id"), newest.id.toString(QUuid::WithoutBraces)},
                           {QStringLiteral("startedAt"), now},
                           {QStringLiteral("finishedAt"), now},
                           {QStringLiteral("scanned"), 0},
                           {QStringLiteral("collected"), 0},
                           {QStringLiteral("skippedOutOfScope"), 0},
                           {QStringLiteral("skippedUndecodable"), 0},
                           {QStringLiteral("skippedNotUserContent"), 0},
                           {QStringLiteral("uploaded"), 0},
                           {QStringLiteral("watermark"), 42},
                           {QStringLiteral("mode"), QStringLiteral("metadataOnly")},
                           {QStringLiteral("error"), QStringLiteral("The fake scan was skipped.")},
                           {QStringLiteral("cardRequired"), false}}));
}

TEST_F(ControlServerTest, InstallingAnUpdateSaysWhyThereIsNone) {
    AppModel& model = startModel();
    const ClientRun run = command(R"({"command":"install-update"})");
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 1U);
    EXPECT_EQ(run.lines.front().text, *model.updater().configurationError());
}

TEST_F(ControlServerTest, AFreshModelReportsNothingYet) {
    startModel();
    const QJsonObject report = status();
    EXPECT_EQ(report.value(u"newestSummary"), QJsonValue(QJsonValue::Null));
    // The history walk has not begun: no cursor row to show.
    EXPECT_EQ(report.value(u"cursors").toObject(),
              json(R"({"watermark":0,"backfillCursor":null,"backfillDone":false})"));
    // No scan has read the database's row ids yet.
    EXPECT_EQ(report.value(u"historyProgress"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(report.value(u"last24h").toObject(), json(R"({"count":0,"at":null})"));
    EXPECT_EQ(report.value(u"cardWall").toObject().value(u"walled"), QJsonValue(false));
    EXPECT_EQ(report.value(u"blockedReason"),
              QJsonValue(QStringLiteral("Sign in to start collecting.")));
}

TEST_F(ControlServerTest, TheAccountShowsItsEmailOnlyWhenAskedAndNeverItsHandleOrToken) {
    storeSession();
    AppModel& model = startModel();
    ASSERT_TRUE(model.auth().isSignedIn());

    QJsonObject report = status();
    EXPECT_EQ(report.value(u"signedIn"), QJsonValue(true));
    EXPECT_EQ(report.value(u"account").toObject(), json(R"({"uid":"fake-uid-1"})"));
    EXPECT_EQ(report.value(u"blockedReason"),
              QJsonValue(QString::fromUtf8(tern::SourceTexts::current().blockedReason())));
    EXPECT_FALSE(m_lastStatusText.contains(u"example.invalid"));

    report = status(/*showAccount=*/true);
    EXPECT_EQ(report.value(u"account").toObject(),
              json(R"({"uid":"fake-uid-1","email":"person@example.invalid"})"));
    for (const char* secret : {"+15550000000", "fake-refresh-token"}) {
        EXPECT_FALSE(m_lastStatusText.contains(QString::fromUtf8(secret))) << "a secret is shown";
    }

    ClientRun run = command(R"({"command":"sign-in"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, std::vector<Line>{out(QStringLiteral("Already signed in."))});

    run = command(R"({"command":"sign-out"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, std::vector<Line>{out(QStringLiteral("Signed out."))});
    EXPECT_FALSE(model.auth().isSignedIn());
    EXPECT_FALSE(m_keychain.items().contains(QStringLiteral("session")));
}

TEST_F(ControlServerTest, TheAccountChangeNoticeIsDismissedByItsCommand) {
    storeSession();
    AppModel& model = startModel();
    ASSERT_TRUE(model.auth().isSignedIn());
    ClientRun run = command(R"({"command":"dismiss-account-notice"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, std::vector<Line>{out(QStringLiteral("There is no notice to dismiss."))});
    EXPECT_EQ(status().value(u"accountChangeNotice"), QJsonValue(QJsonValue::Null));
}

TEST_F(ControlServerTest, ASignInPrintsItsPageToEveryoneWaitingAndEndsWithItsOutcome) {
    AppModel& model = startModel();
    Client first(m_socketPath, json(R"({"command":"sign-in"})"));
    ASSERT_TRUE(waitFor([&] { return !first.linesSoFar().empty(); }));
    ASSERT_EQ(m_openedPages.size(), 1u);
    const Line page = out(ControlServer::signInPageLine(m_openedPages.front()));
    EXPECT_TRUE(page.text.startsWith(u"Sign in on this page: https://web.invalid/link?"));
    EXPECT_EQ(first.linesSoFar(), std::vector<Line>{page});
    EXPECT_TRUE(model.auth().isWaitingForCallback());

    // A second sign-in joins the one that waits and is told the same page.
    Client second(m_socketPath, json(R"({"command":"sign-in"})"));
    ASSERT_TRUE(waitFor([&] { return !second.linesSoFar().empty(); }));
    EXPECT_EQ(second.linesSoFar(), std::vector<Line>{page});
    EXPECT_EQ(m_openedPages.size(), 1u);

    const ClientRun cancel = command(R"({"command":"cancel-sign-in"})");
    EXPECT_EQ(cancel.status, 0);
    EXPECT_EQ(cancel.lines, std::vector<Line>{out(QStringLiteral("Sign-in cancelled."))});

    const Line cancelled = err(QStringLiteral("Sign-in was cancelled."));
    EXPECT_EQ(first.wait(), 1);
    EXPECT_EQ(first.linesSoFar(), (std::vector<Line>{page, cancelled}));
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.linesSoFar(), (std::vector<Line>{page, cancelled}));

    const ClientRun again = command(R"({"command":"cancel-sign-in"})");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.lines, std::vector<Line>{err(QStringLiteral("No sign-in is waiting."))});
}

TEST_F(ControlServerTest, SimpleCommandsChangeTheModelAndSayWhat) {
    AppModel& model = startModel();
    struct Case {
        const char* command;
        int status;
        std::vector<Line> lines;
        std::function<bool()> holds;
    };
    const tern::CollectionPreferences preferences(m_settings);
    const std::vector<Case> cases{
        {R"({"command":"pause"})",
         0,
         {out(QStringLiteral("Collection paused."))},
         [&] {
             return model.collector().isPaused() &&
                    m_settings.boolean(CollectorService::pausedKey) == true &&
                    status().value(u"paused") == QJsonValue(true);
         }},
        {R"({"command":"resume"})",
         0,
         {out(QStringLiteral("Collection resumed."))},
         [&] { return !model.collector().isPaused(); }},
        {R"({"command":"mode","mode":"withBodies"})",
         0,
         {out(QStringLiteral("Collection mode is now withBodies."))},
         [&] {
             return model.mode() == tern::CollectionMode::withBodies &&
                    preferences.mode() == tern::CollectionMode::withBodies;
         }},
        {R"({"command":"mode","mode":"everything"})",
         1,
         {err(QStringLiteral("Unknown mode \"everything\": use metadataOnly or withBodies."))},
         [&] { return model.mode() == tern::CollectionMode::withBodies; }},
        {R"({"command":"scope","scope":"allThreads"})",
         0,
         {out(QStringLiteral("Thread scope is now allThreads."))},
         [&] {
             return model.scope() == tern::ThreadScope::allThreads &&
                    preferences.scope() == tern::ThreadScope::allThreads;
         }},
        {R"({"command":"scope"})",
         1,
         {err(QStringLiteral("Unknown scope \"\": use knownContactsOnly or allThreads."))},
         [&] { return model.scope() == tern::ThreadScope::allThreads; }},
        {R"({"command":"frobnicate"})",
         1,
         {err(QStringLiteral("Unknown command \"frobnicate\"."))},
         {}},
        {R"({"command":7})", 1, {err(QStringLiteral("The command has no name."))}, {}},
        {R"({})", 1, {err(QStringLiteral("The command has no name."))}, {}},
        {R"({"command":"scan-now"})",
         1,
         {err(QStringLiteral("Sign in to start collecting."))},
         [&] { return model.collector().history().isEmpty(); }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.command);
        const ClientRun run = command(testCase.command);
        EXPECT_EQ(run.status, testCase.status);
        EXPECT_EQ(run.lines, testCase.lines);
        if (testCase.holds) {
            EXPECT_TRUE(testCase.holds());
        }
    }
}

TEST_F(ControlServerTest, TheSourceCommandsChooseAFolderOfBackupsAndOneOfItsDevices) {
    const std::filesystem::path folder = m_directory / "backups";
    const std::filesystem::path database = m_directory / "phone.db";
    tern::testing::MessagesDatabaseBuilder(database).close();
    tern::testing::IPhoneBackupWriter::write(folder / "00008110-000A1B2C3D4E5F60", database,
                                             {.deviceName = "Work Phone"});
    tern::testing::IPhoneBackupWriter::write(
        folder / "00008120-000B2C3D4E5F6071", database,
        {.deviceName = "Home Phone", .backupUnixSeconds = 1'700'003'600});
    m_sourceFromSettings = true;
    startModel();
    const QString path = QString::fromStdString(folder.string());
    const auto sourceCommand = [](const QString& value) {
        return QJsonDocument(QJsonObject{{QStringLiteral("command"), QStringLiteral("source")},
                                         {QStringLiteral("source"), value}})
            .toJson(QJsonDocument::Compact);
    };

    ClientRun run = command(sourceCommand(path).constData());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        run.lines,
        (std::vector<Line>{
            out(QStringLiteral("The Messages source is now %1.").arg(path)),
            out(QStringLiteral("Messages source: %1.").arg(path)),
            out(QStringLiteral("\u201CWork Phone\u201D (folder 00008110-000A1B2C3D4E5F60), last "
                               "backup 2023-11-14T22:13:20Z.")),
            out(QStringLiteral("\u201CHome Phone\u201D (folder 00008120-000B2C3D4E5F6071), last "
                               "backup 2023-11-14T23:13:20Z.")),
            out(QStringLiteral("Choose one with --device NAME (its name or its folder's name).")),
            err(QString::fromStdString(
                tern::SourceTexts::current().severalDevices(folder.string(), 2)))}));
    QJsonObject source = status().value(u"source").toObject();
    EXPECT_EQ(source.value(u"chosen"), QJsonValue(path));
    EXPECT_EQ(source.value(u"readable"), QJsonValue(false));
    EXPECT_EQ(source.value(u"need"), QJsonValue(QStringLiteral("device")));
    EXPECT_EQ(source.value(u"devices").toArray().size(), 2);
    EXPECT_EQ(source.value(u"devices").toArray().at(1).toObject().value(u"name"),
              QJsonValue(QStringLiteral("Home Phone")));

    run = command(R"({"command":"device","device":"Home Phone"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines,
              (std::vector<Line>{
                  out(QStringLiteral("The Messages source is now %1.").arg(path)),
                  out(QStringLiteral("The device to read is \u201CHome Phone\u201D.")),
                  out(QStringLiteral("Messages source: %1.").arg(path)),
                  out(QStringLiteral("Reading an iPhone backup of \u201CHome Phone\u201D, made "
                                     "2023-11-14T23:13:20Z."))}));
    source = status().value(u"source").toObject();
    EXPECT_EQ(source.value(u"readable"), QJsonValue(true));
    EXPECT_EQ(source.value(u"kind"), QJsonValue(QStringLiteral("iPhoneBackup")));
    EXPECT_EQ(source.value(u"chosenDevice"), QJsonValue(QStringLiteral("Home Phone")));
    EXPECT_EQ(source.value(u"deviceName"), QJsonValue(QStringLiteral("Home Phone")));
    EXPECT_EQ(source.value(u"lastBackup"), QJsonValue(QStringLiteral("2023-11-14T23:13:20Z")));
    EXPECT_EQ(source.value(u"need"), QJsonValue(QStringLiteral("nothing")));
    EXPECT_EQ(source.value(u"problem"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(source.value(u"devices").toArray().size(), 0);

    // Alone, it shows what is in use.
    run = command(R"({"command":"source"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines.size(), 2u);

    run = command(R"({"command":"source","source":"default"})");
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(m_settings.contains("messages.source"));
    EXPECT_EQ(status().value(u"source").toObject().value(u"chosen"), QJsonValue(QJsonValue::Null));
}

TEST_F(ControlServerTest, ARescanRewindsTheCursorsEvenWhenNoScanCanRun) {
    WatermarkStore(m_settings).setWatermark(42);
    WatermarkStore(m_settings).setBackfillDone(true);
    AppModel& model = startModel();
    const ClientRun run = command(R"({"command":"rescan"})");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines,
              (std::vector<Line>{out(QStringLiteral("Collection starts again from the oldest "
                                                    "message.")),
                                 err(QStringLiteral("Sign in to start collecting."))}));
    EXPECT_EQ(model.watermarks().watermark(), 0);
    EXPECT_FALSE(model.watermarks().backfillDone());
}

TEST_F(ControlServerTest, AllowingContactsIsTheUsersConsentForThisRequestOnly) {
    // The user once said no; the command asks again and answers yes.
    m_settings.setString(ContactsAuthorization::key, "denied");
    AppModel& model = startModel();
    const auto tick = [this] { m_clock.advance(AppModel::contactsPromptDelay); };
    const ClientRun run = command(R"({"command":"allow-contacts"})", tick);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, std::vector<Line>{out(QStringLiteral("Contacts access: granted."))});
    EXPECT_EQ(m_settings.string(ContactsAuthorization::key), "authorized");
    EXPECT_EQ(status().value(u"contacts"), QJsonValue(QStringLiteral("granted")));

    // A request of the application's own afterwards is not answered by the command.
    m_settings.setString(ContactsAuthorization::key, "notDetermined");
    QCoro::Task<void> request = model.requestContactsAccess();
    ASSERT_TRUE(waitFor([&] {
        tick();
        return request.isReady();
    }));
    EXPECT_EQ(m_settings.string(ContactsAuthorization::key), "denied");
    EXPECT_EQ(model.contactsAvailability(), ContactBridge::Availability::denied);
}

TEST_F(ControlServerTest, AllowingContactsLeavesTheWindowsConsentDialogInPlace) {
    struct Case {
        const char* name;
        bool debuggerAttached;
        int status;
        const char* line;
    };
    // The command fails before anything is asked (no prompt reaches a debugged process), or
    // succeeds; either way the window's dialog answers the requests that follow.
    const std::vector<Case> cases{
        {"under a debugger", true, 1, "Contacts access: notDetermined."},
        {"granted", false, 0, "Contacts access: granted."},
    };
    AppModel& model = startModel();
    const auto tick = [this] { m_clock.advance(AppModel::contactsPromptDelay); };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_settings.setString(ContactsAuthorization::key, "notDetermined");
        m_debuggerAttached = testCase.debuggerAttached;
        m_consentQuestions = 0;
        const ClientRun run = command(R"({"command":"allow-contacts"})", tick);
        EXPECT_EQ(run.status, testCase.status);
        EXPECT_EQ(run.lines, std::vector<Line>{(testCase.status == 0 ? out : err)(
                                 QString::fromUtf8(testCase.line))});
        EXPECT_EQ(m_consentQuestions, 0) << "the command is the answer; no dialog is shown";

        // Asked from a window afterwards: the dialog is shown and its yes is stored.
        m_settings.setString(ContactsAuthorization::key, "notDetermined");
        m_debuggerAttached = false;
        m_consentAnswer = true;
        QCoro::Task<ActionResult> request = model.allowContacts();
        ASSERT_TRUE(waitFor([&] {
            tick();
            return request.isReady();
        }));
        EXPECT_EQ(m_consentQuestions, 1);
        EXPECT_EQ(m_settings.string(ContactsAuthorization::key), "authorized");
        EXPECT_EQ(model.contactsAvailability(), ContactBridge::Availability::granted);
        m_consentAnswer = false;
    }
}

TEST_F(ControlServerTest, QuitAnswersFirstThenShutsTheModelDown) {
    AppModel& model = startModel();
    int quits = 0;
    m_onQuit = [&] {
        EXPECT_FALSE(model.isLoopRunning());
        ++quits;
    };
    ASSERT_TRUE(model.isLoopRunning());
    const ClientRun run = command(R"({"command":"quit"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, std::vector<Line>{out(QStringLiteral("Quitting."))});
    ASSERT_TRUE(waitFor([&] { return quits == 1; }));

    // Once quitting, another quit is answered but does not shut down twice.
    EXPECT_EQ(command(R"({"command":"quit"})").status, 0);
    QTest::qWait(50);
    EXPECT_EQ(quits, 1);
}

// Text from outside in an answer: a card-wall reason as the backend gave it, and a value echoed
// in a refusal. The status stays valid JSON with the reason as it is, without a raw control; a
// one-line sentence stays one line.
TEST_F(ControlServerTest, TextFromOutsideIsEscapedInEveryAnswer) {
    const std::string reason = "\x1b[2J\u202e\u009b\x7f\nforged";
    tern::CardWallState walled;
    walled.wall = tern::CardWall{tern::CardWall::Reason::other(reason), std::nullopt};
    tern::CardWallStore(m_settings).save(walled);
    // Signed in, so that the wall stands.
    storeSession();
    startModel();

    const QJsonObject report = status();
    EXPECT_EQ(report.value(u"cardWall").toObject().value(u"reason"),
              QJsonValue(QString::fromStdString(reason)));
    for (const QChar c : m_lastStatusText) {
        const char16_t unit = c.unicode();
        EXPECT_FALSE(unit != u'\n' && (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) ||
                                       (unit >= 0x202A && unit <= 0x202E)))
            << "raw control U+" << std::hex << unsigned(unit);
    }
    EXPECT_TRUE(m_lastStatusText.contains(u"\\u202e\\u009b\\u007f\\nforged"))
        << m_lastStatusText.toStdString();

    const ClientRun run = command(R"({"command":"mode","mode":"x\u001b[2J\nforged"})");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines,
              std::vector<Line>{err(QStringLiteral(
                  "Unknown mode \"x\\x1b[2J\\nforged\": use metadataOnly or withBodies."))});
}

TEST_F(ControlServerTest, ACommandAfterTheModelHasGoneEndsWithAnError) {
    startModel();
    awaitOutcome(m_model->shutdown());
    m_model.reset();
    const ClientRun run = command(R"({"command":"status"})");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.lines, std::vector<Line>{err(QStringLiteral("The agent is shutting down."))});

    // Without the server the guard takes no commands.
    m_server.reset();
    EXPECT_EQ(command(R"({"command":"status"})").lines,
              std::vector<Line>{err(QStringLiteral("The running copy does not take commands."))});
}

} // namespace
} // namespace vuvo::testing
