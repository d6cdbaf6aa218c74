#include "VuvoVuvad/platform/SingleInstance.h"

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/platform/ControlReply.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vuvo {

namespace {

using namespace std::chrono_literals;

constexpr int connectTimeoutMs = 2000;
constexpr int answerTimeoutMs = 3000;
// A peer that has not sent its request by then is dropped.
constexpr auto requestTimeout = 5s;
// Far more than a callback URL needs; a longer request is not one of ours.
constexpr qsizetype longestRequest = 16 * 1024;

const QByteArray activateRequest = QByteArrayLiteral("activate");
const QByteArray callbackRequest = QByteArrayLiteral("callback ");
const QByteArray commandRequest = QByteArrayLiteral("command ");
const QByteArray pidAnswer = QByteArrayLiteral("pid ");
const QByteArray exitAnswer = QByteArrayLiteral("exit ");
// A line of an answer longer than this is not one of ours; a status report is a few kilobytes.
constexpr qsizetype longestAnswerLine = 1024 * 1024;

QString lifecycle() {
    return QStringLiteral("lifecycle");
}

// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> peerUser(qintptr descriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (descriptor < 0 || ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED,
                                       &credentials, &length) != 0) {
        return std::nullopt;
    }
    return credentials.uid;
}

// The socket's directory, created for this user alone. An existing one must be a real directory
// of this user; access for others is taken away.
bool prepareDirectory(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    struct stat status {};
    if (::lstat(name.constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        return false;
    }
    return (status.st_mode & 077) == 0 || ::chmod(name.constData(), 0700) == 0;
}

// Serialises the listen step of copies started at the same moment, so that two of them cannot
// both remove a stale socket file and listen.
class SetupLock {
public:
    explicit SetupLock(const QString& path)
        : m_descriptor(
              ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (m_descriptor >= 0) {
            while (::flock(m_descriptor, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~SetupLock() {
        if (m_descriptor >= 0) {
            ::close(m_descriptor); // releases the lock
        }
    }
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;

private:
    int m_descriptor;
};

// Reads a peer's answer line by line with blocking waits, for use without an event loop.
class LineReader {
public:
    explicit LineReader(QLocalSocket& socket)
        : m_socket(socket) {}

    // The next line without its break. None when the connection ends first, a wait for more
    // takes longer than `timeoutMs` (-1: no limit), or the line grows too long.
    std::optional<QByteArray> next(int timeoutMs) {
        while (true) {
            if (const qsizetype end = m_buffer.indexOf('\n'); end >= 0) {
                QByteArray line = m_buffer.left(end);
                m_buffer.remove(0, end + 1);
                return line;
            }
            if (m_buffer.size() > longestAnswerLine) {
                return std::nullopt;
            }
            const bool ready = m_socket.waitForReadyRead(timeoutMs);
            const QByteArray more = m_socket.readAll();
            if (!ready && more.isEmpty()) {
                return std::nullopt;
            }
            m_buffer += more;
        }
    }

private:
    QLocalSocket& m_socket;
    QByteArray m_buffer;
};

} // namespace

QString SingleInstance::stoppedAnsweringMessage() {
    return QStringLiteral("The running copy stopped answering.");
}

SingleInstance::SingleInstance(LogSink& logSink, QString socketPath, QObject* parent)
    : QObject(parent)
    , m_logSink(&logSink)
    , m_socketPath(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
    if (m_server) {
        m_server->close(); // removes the socket file
    }
}

QString SingleInstance::defaultSocketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString directory =
        runtime.isEmpty() ? QDir::tempPath() + QStringLiteral("/vuvovuvad-%1").arg(::geteuid())
                          : runtime + QStringLiteral("/vuvovuvad");
    return directory + u'/' + Configuration::applicationIdentifier() + QStringLiteral(".socket");
}

std::optional<QUrl> SingleInstance::callbackURL(const QStringList& arguments) {
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        const QUrl url(arguments.at(index), QUrl::StrictMode);
        if (url.isValid() && url.scheme().compare(u"vuvovuvad", Qt::CaseInsensitive) == 0) {
            return url;
        }
    }
    return std::nullopt;
}

void SingleInstance::setCommandHandler(CommandHandler handler) {
    m_commandHandler = std::move(handler);
}

bool SingleInstance::isListening() const {
    return m_server && m_server->isListening();
}

SingleInstance::Decision SingleInstance::terminateIfAlreadyRunning(const QStringList& arguments) {
    const Logger log(*m_logSink, lifecycle());
    const std::optional<QUrl> callback = callbackURL(arguments);
    const QByteArray request =
        (callback ? callbackRequest + callback->toEncoded(QUrl::FullyEncoded) : activateRequest) +
        '\n';

    const auto report = [&](const Answer& answer) {
        if (callback) {
            log.info(QStringLiteral("handed the sign-in callback to the running copy (pid %1); "
                                    "this copy is exiting.")
                         .arg(answer.pid));
            return Decision::exit;
        }
        const QString message =
            QStringLiteral("Another instance is already running (pid %1); this copy is exiting.")
                .arg(answer.pid);
        std::fputs(message.toLocal8Bit().constData(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        log.error(message);
        return Decision::exit;
    };

    if (const std::optional<Answer> answer = handOff(request)) {
        return report(*answer);
    }

    const QString directory = QFileInfo(m_socketPath).absolutePath();
    if (!prepareDirectory(directory)) {
        log.error(QStringLiteral("single instance: the socket directory is not private to this "
                                 "user; running without the guard"));
        return Decision::run;
    }
    {
        const SetupLock lock(m_socketPath + QStringLiteral(".lock"));
        if (!listen()) {
            // Another copy may have started listening since the first attempt.
            if (const std::optional<Answer> answer = handOff(request)) {
                return report(*answer);
            }
            // Nobody answers on the file: a copy that ended without removing it.
            QLocalServer::removeServer(m_socketPath);
            if (!listen()) {
                log.error(QStringLiteral("single instance: could not listen on the local "
                                         "socket; running without the guard"));
                return Decision::run;
            }
        }
    }
    if (callback) {
        log.info(QStringLiteral("a sign-in callback arrived while no sign-in was running; "
                                "ignored"));
    }
    return Decision::run;
}

std::optional<SingleInstance::Answer> SingleInstance::handOff(const QByteArray& request) const {
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(connectTimeoutMs)) {
        return std::nullopt;
    }
    // A callback carries a sign-in code: it goes only to a copy of this same user.
    if (peerUser(socket.socketDescriptor()) != ::geteuid()) {
        socket.abort();
        return std::nullopt;
    }
    socket.write(request);
    if (!socket.waitForBytesWritten(connectTimeoutMs)) {
        return std::nullopt;
    }
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(answerTimeoutMs)) {
            return std::nullopt;
        }
        answer += socket.readAll();
        if (answer.size() > longestRequest) {
            return std::nullopt;
        }
    }
    answer.truncate(answer.indexOf('\n'));
    if (!answer.startsWith(pidAnswer)) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 pid = answer.mid(pidAnswer.size()).toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    socket.disconnectFromServer();
    return Answer{pid};
}

std::optional<int> SingleInstance::sendCommand(const QString& socketPath,
                                               const QJsonObject& command,
                                               const OutputHandler& output) {
    const QByteArray request =
        commandRequest + QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n';
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(connectTimeoutMs)) {
        return std::nullopt;
    }
    // Commands change the account and the collection: they go only to a copy of this user.
    if (peerUser(socket.socketDescriptor()) != ::geteuid()) {
        socket.abort();
        return std::nullopt;
    }
    if (request.size() > longestRequest) {
        // The running copy would drop it unanswered.
        socket.abort();
        output(QStringLiteral("The command is too long to hand to the running copy."), true);
        return 1;
    }
    socket.write(request);
    if (!socket.waitForBytesWritten(connectTimeoutMs)) {
        return std::nullopt;
    }
    LineReader reader(socket);
    const std::optional<QByteArray> greeting = reader.next(answerTimeoutMs);
    if (!greeting || !greeting->startsWith(pidAnswer)) {
        return std::nullopt;
    }
    while (true) {
        const std::optional<QByteArray> line = reader.next(-1);
        if (!line) {
            output(stoppedAnsweringMessage(), true);
            return 1;
        }
        if (line->startsWith(exitAnswer)) {
            bool ok = false;
            const int status = line->mid(exitAnswer.size()).toInt(&ok);
            socket.disconnectFromServer();
            return ok ? status : 1;
        }
        if (const std::optional<ControlReply::Line> decoded = ControlReply::decodeLine(*line)) {
            output(decoded->text, decoded->isError);
        }
        // Any other line is skipped: it may come from a later version of the agent.
    }
}

bool SingleInstance::listen() {
    auto server = std::make_unique<QLocalServer>();
    // No socket options: with them Qt binds elsewhere and renames the socket over the path, which
    // would silently take the place of a copy that is listening there. The directory keeps
    // others out; the file is narrowed as well.
    if (!server->listen(m_socketPath)) {
        return false;
    }
    ::chmod(QFile::encodeName(m_socketPath).constData(), 0600);
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    m_server = std::move(server);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        serve(socket);
    }
}

void SingleInstance::serve(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (peerUser(socket->socketDescriptor()) != ::geteuid()) {
        Logger(*m_logSink, lifecycle())
            .error(QStringLiteral("single instance: refused a connection from another user"));
        socket->abort();
        socket->deleteLater();
        return;
    }

    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    deadline->start(requestTimeout);

    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, deadline] {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf('\n');
        if (end < 0) {
            if (buffer->size() > longestRequest) {
                socket->abort();
                socket->deleteLater();
            }
            return;
        }
        deadline->stop();
        const QByteArray line = buffer->left(end);
        buffer->clear();
        // One request per connection: whatever the peer sends after it is read and dropped.
        disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
        connect(socket, &QLocalSocket::readyRead, socket, [socket] { socket->readAll(); });
        socket->write(pidAnswer + QByteArray::number(qint64(::getpid())) + '\n');
        if (line.startsWith(commandRequest)) {
            runCommand(socket, line.mid(commandRequest.size()));
            return;
        }
        socket->disconnectFromServer();

        if (line == activateRequest) {
            Q_EMIT activationRequested();
        } else if (line.startsWith(callbackRequest)) {
            const QUrl url = QUrl::fromEncoded(line.mid(callbackRequest.size()), QUrl::StrictMode);
            if (url.isValid() && url.scheme().compare(u"vuvovuvad", Qt::CaseInsensitive) == 0) {
                Q_EMIT callbackReceived(url);
            }
        }
    });
}

void SingleInstance::runCommand(QLocalSocket* socket, const QByteArray& payload) {
    const auto reply = std::make_shared<ControlReply>(socket);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        reply->printError(QStringLiteral("The running copy could not read the command."));
        reply->finish(1);
        return;
    }
    if (!m_commandHandler) {
        reply->printError(QStringLiteral("The running copy does not take commands."));
        reply->finish(1);
        return;
    }
    // A copy: the handler may replace itself.
    const CommandHandler handler = m_commandHandler;
    try {
        handler(document.object(), reply);
    } catch (const std::exception& exception) {
        reply->printError(describe(exception));
        reply->finish(1);
    } catch (...) {
        reply->printError(QStringLiteral("The command failed."));
        reply->finish(1);
    }
}

} // namespace vuvo
