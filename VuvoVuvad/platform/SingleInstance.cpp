#include "VuvoVuvad/platform/SingleInstance.h"

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/platform/ControlReply.h"
#include "VuvoVuvad/platform/PrivateDirectory.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace vuvo {

namespace {

using namespace std::chrono_literals;

constexpr int connectTimeoutMs = 2000;
constexpr int answerTimeoutMs = 3000;
// How long a later copy keeps trying to reach a copy that holds the lock, after its first try.
constexpr auto takeOverPatience = 3s;
constexpr auto retryPause = 50ms;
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

// The lock file beside the socket, created user-only and never opened through a link.
int openLockFile(const QString& path, int access) {
    return ::open(QFile::encodeName(path).constData(), access | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0600);
}

bool lockWithoutWaiting(int descriptor, int operation) {
    int result = 0;
    do {
        result = ::flock(descriptor, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The pid the lock's holder wrote into the file, for messages only.
std::optional<qint64> recordedPid(int descriptor) {
    char text[32] = {};
    const ssize_t got = ::pread(descriptor, text, sizeof text - 1, 0);
    if (got <= 0) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 pid = QByteArray(text, got).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? std::optional(pid) : std::nullopt;
}

void recordPid(int descriptor) {
    const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(descriptor, 0) == 0) {
        [[maybe_unused]] const ssize_t written =
            ::pwrite(descriptor, text.constData(), static_cast<std::size_t>(text.size()), 0);
    }
}

// A live copy that holds the lock of `lockFile`: it may be there without answering.
struct LockHolder {
    std::optional<qint64> pid;
};

std::optional<LockHolder> lockHolder(const QString& lockFile) {
    const int descriptor =
        ::open(QFile::encodeName(lockFile).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::optional<LockHolder> holder;
    // A shared lock is refused only while a running copy holds its exclusive one.
    if (!lockWithoutWaiting(descriptor, LOCK_SH)) {
        if (errno == EWOULDBLOCK) {
            holder = LockHolder{recordedPid(descriptor)};
        }
    }
    ::close(descriptor); // releases the shared lock, if it was taken
    return holder;
}

QString unreachableMessage(std::optional<qint64> pid) {
    return pid ? QStringLiteral("Another instance is running (pid %1) but could not be reached; "
                                "this copy is exiting.")
                     .arg(*pid)
               : QStringLiteral("Another instance is running but could not be reached; this copy "
                                "is exiting.");
}

QString notAnsweringMessage(std::optional<qint64> pid) {
    return pid ? QStringLiteral("The running copy (pid %1) did not answer.").arg(*pid)
               : QStringLiteral("The running copy did not answer.");
}

// Why no local socket can be bound or reached at `path`, if it cannot.
std::optional<QString> socketPathProblem(const QString& path) {
    const qsizetype length = QFile::encodeName(path).size();
    if (length <= SingleInstance::longestSocketPath) {
        return std::nullopt;
    }
    return QStringLiteral("The socket path %1 is %2 bytes long, more than the %3 a local socket "
                          "allows; set XDG_RUNTIME_DIR (or XDG_STATE_HOME) to a shorter folder of "
                          "your own.")
        .arg(path)
        .arg(length)
        .arg(SingleInstance::longestSocketPath);
}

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
    if (m_lockDescriptor >= 0) {
        // Only now, with the socket gone: a copy that takes the lock finds the path free.
        ::close(m_lockDescriptor);
    }
}

QString SingleInstance::defaultSocketPath() {
    return PrivateDirectory::runtimeDirectory() + u'/' + Configuration::applicationIdentifier() +
           QStringLiteral(".socket");
}

QString SingleInstance::lockPath(const QString& socketPath) {
    return socketPath + QStringLiteral(".lock");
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

SingleInstance::Request SingleInstance::decodeRequest(const QByteArray& line) {
    Request request;
    if (line == activateRequest) {
        request.kind = Request::Kind::activate;
    } else if (line.startsWith(callbackRequest)) {
        const QUrl url = QUrl::fromEncoded(line.mid(callbackRequest.size()), QUrl::StrictMode);
        if (url.isValid() && url.scheme().compare(u"vuvovuvad", Qt::CaseInsensitive) == 0) {
            request.kind = Request::Kind::callback;
            request.callback = url;
        }
    } else if (line.startsWith(commandRequest)) {
        request.kind = Request::Kind::command;
        QJsonParseError error{};
        const QJsonDocument document =
            QJsonDocument::fromJson(line.mid(commandRequest.size()), &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            request.command = document.object();
        }
    }
    return request;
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

    if (const std::optional<QString> problem = socketPathProblem(m_socketPath)) {
        return refuse(*problem);
    }
    try {
        PrivateDirectory::prepare(QFileInfo(m_socketPath).absolutePath());
    } catch (const PrivateDirectoryError& error) {
        return refuse(QString::fromStdString(error.description()));
    }

    if (const std::optional<Answer> answer = handOff(request)) {
        return report(*answer);
    }

    const std::variant<Decision, Answer> claimed = claim(request);
    if (const Answer* answer = std::get_if<Answer>(&claimed)) {
        return report(*answer);
    }
    if (std::get<Decision>(claimed) == Decision::run && callback) {
        log.info(QStringLiteral("a sign-in callback arrived while no sign-in was running; "
                                "ignored"));
    }
    return std::get<Decision>(claimed);
}

std::variant<SingleInstance::Decision, SingleInstance::Answer>
SingleInstance::claim(const QByteArray& request) {
    const int lock = openLockFile(lockPath(m_socketPath), O_RDWR);
    if (lock < 0) {
        return refuse(
            QStringLiteral("Could not open the lock file %1: %2.")
                .arg(lockPath(m_socketPath), QString::fromLocal8Bit(std::strerror(errno))));
    }
    // While another copy holds the lock it is alive: starting (it listens in a moment) or not
    // answering (stopped, or its loop blocked). Either way its socket stays where it is.
    const auto giveUpAt = std::chrono::steady_clock::now() + takeOverPatience;
    while (!lockWithoutWaiting(lock, LOCK_EX)) {
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            const std::optional<qint64> pid = recordedPid(lock);
            ::close(lock);
            return refuse(unreachableMessage(pid));
        }
        QThread::msleep(static_cast<unsigned long>(retryPause.count()));
        if (const std::optional<Answer> answer = handOff(request)) {
            ::close(lock);
            return *answer;
        }
    }
    m_lockDescriptor = lock;
    recordPid(lock);
    // With the lock taken no other copy lives: a socket file at the path is a crashed copy's.
    QLocalServer::removeServer(m_socketPath);
    if (!listen()) {
        Logger(*m_logSink, lifecycle())
            .error(QStringLiteral("single instance: could not listen on the local socket; "
                                  "commands and sign-in callbacks cannot reach this copy"));
    }
    return Decision::run;
}

SingleInstance::Decision SingleInstance::refuse(const QString& message) const {
    std::fputs(message.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    Logger(*m_logSink, lifecycle()).error(message);
    return Decision::refuse;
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
    if (const std::optional<QString> problem = socketPathProblem(socketPath)) {
        output(*problem, true);
        return 1;
    }
    // No answer: nobody runs, unless a copy holds the lock and has stopped answering.
    const auto unanswered = [&socketPath, &output]() -> std::optional<int> {
        if (const std::optional<LockHolder> holder = lockHolder(lockPath(socketPath))) {
            output(notAnsweringMessage(holder->pid), true);
            return 1;
        }
        return std::nullopt;
    };
    const QByteArray request =
        commandRequest + QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n';
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(connectTimeoutMs)) {
        return unanswered();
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
        return unanswered();
    }
    LineReader reader(socket);
    const std::optional<QByteArray> greeting = reader.next(answerTimeoutMs);
    if (!greeting) {
        return unanswered();
    }
    if (!greeting->startsWith(pidAnswer)) {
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
        const Request request = decodeRequest(buffer->left(end));
        buffer->clear();
        // One request per connection: whatever the peer sends after it is read and dropped.
        disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
        connect(socket, &QLocalSocket::readyRead, socket, [socket] { socket->readAll(); });
        socket->write(pidAnswer + QByteArray::number(qint64(::getpid())) + '\n');
        if (request.kind == Request::Kind::command) {
            runCommand(socket, request.command);
            return;
        }
        socket->disconnectFromServer();

        if (request.kind == Request::Kind::activate) {
            Q_EMIT activationRequested();
        } else if (request.kind == Request::Kind::callback) {
            Q_EMIT callbackReceived(request.callback);
        }
    });
}

void SingleInstance::runCommand(QLocalSocket* socket, const std::optional<QJsonObject>& command) {
    const auto reply = std::make_shared<ControlReply>(socket);
    if (!command) {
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
        handler(*command, reply);
    } catch (const std::exception& exception) {
        reply->printError(describe(exception));
        reply->finish(1);
    } catch (...) {
        reply->printError(QStringLiteral("The command failed."));
        reply->finish(1);
    }
}

} // namespace vuvo
