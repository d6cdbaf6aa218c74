#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QLocalServer;
class QLocalSocket;

namespace vuvo {

class ControlReply;
class LogSink;

// Keeps one copy of the agent per user and carries sign-in callbacks to it. The first copy holds
// an exclusive lock on a file beside its socket for its whole life and listens on a local socket
// in a folder of this user alone (PrivateDirectory); a later copy connects, hands over its
// vuvovuvad: callback URL (the browser starts one with the URL as its argument) or asks the
// running copy to come forward, and is told to exit. A copy that does not answer keeps its place
// as long as it holds the lock: a socket is only ever replaced by the copy that took the lock.
// Only peers of the same user are heard.
//
// Used on the main thread. The check itself blocks for at most a few seconds and needs no running
// event loop; the running copy serves later copies from its event loop.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Decision {
        // This is the only copy: carry on (the guard now listens).
        run,
        // Another copy runs and has been told; exit with status 0.
        exit,
        // This copy must not run: another copy holds the lock but did not answer, or the socket's
        // folder is not private to this user. The reason has gone to standard error and the
        // "lifecycle" log; exit with status 1.
        refuse,
    };

    // Runs one command a later copy handed over; it answers through `reply`, now or later. A
    // handler that throws ends the answer with an error line and status 1.
    using CommandHandler =
        std::function<void(const QJsonObject& command, std::shared_ptr<ControlReply> reply)>;
    // What sendCommand() hands each line of the answer to.
    using OutputHandler = std::function<void(const QString& line, bool isError)>;

    // The running copy stopped before its answer ended.
    static QString stoppedAnsweringMessage();

    // socketPath: empty means defaultSocketPath().
    explicit SingleInstance(LogSink& logSink, QString socketPath = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Makes sure the socket's folder is private, connects to a running copy and, when nobody
    // answers, takes the lock and listens. While another copy holds the lock (it is starting, or
    // it has stopped answering) the hand-off is tried again for a few seconds; then this copy
    // refuses with "Another instance is running (pid N) but could not be reached; this copy is
    // exiting.". When another copy answers: a callback URL among `arguments` is handed to it;
    // without one, it is asked to come forward and "Another instance is already running (pid N);
    // this copy is exiting." goes to standard error and the "lifecycle" log. `arguments` are the
    // process's arguments, program name first (QCoreApplication::arguments()).
    Decision terminateIfAlreadyRunning(const QStringList& arguments);

    // The listening copy's socket path.
    const QString& socketPath() const noexcept { return m_socketPath; }
    bool isListening() const;

    // Without a handler a command is answered with an error line and status 1.
    void setCommandHandler(CommandHandler handler);

    // Hands `command` to the copy listening on `socketPath` and passes each line of its answer
    // to `output` as it arrives. No value when no copy of this user answers there; otherwise the
    // exit status it sent. Once the running copy has answered there is no time limit (a sign-in
    // waits for the user), but a connection that ends before the status gives status 1 and the
    // error line stoppedAnsweringMessage(). A copy that holds the lock but does not answer gives
    // status 1 and an error line that says so; so does a socket path too long to connect to.
    // Blocks; needs no running event loop.
    static std::optional<int> sendCommand(const QString& socketPath, const QJsonObject& command,
                                          const OutputHandler& output);

    // <application identifier>.socket in PrivateDirectory::runtimeDirectory():
    // $XDG_RUNTIME_DIR/vuvovuvad, else $XDG_STATE_HOME/vuvovuvad/run; never a shared temporary
    // folder.
    static QString defaultSocketPath();
    // The file whose lock the running copy holds: beside the socket.
    static QString lockPath(const QString& socketPath);
    // The longest socket path a local socket can be bound to (sun_path, without its end byte).
    static constexpr qsizetype longestSocketPath = 107;
    // The first argument after the program name that is a URL of the vuvovuvad scheme.
    static std::optional<QUrl> callbackURL(const QStringList& arguments);

    // One request line a later copy sends, without its line break: "activate", "callback <URL>"
    // (a valid vuvovuvad: URL, fully encoded) or "command <JSON object>".
    struct Request {
        enum class Kind { activate, callback, command, unknown };
        Kind kind = Kind::unknown;
        // Kind callback.
        QUrl callback;
        // Kind command: the object; none when the JSON is not an object.
        std::optional<QJsonObject> command;
    };
    // What the running copy makes of a request line. Anything it does not know, a callback URL
    // that is not valid or not of the vuvovuvad scheme among it, is `unknown`.
    static Request decodeRequest(const QByteArray& line);

Q_SIGNALS:
    // A later copy handed over a sign-in callback URL.
    void callbackReceived(const QUrl& url);
    // A later copy was started without a URL: bring the application forward.
    void activationRequested();

private:
    struct Answer {
        qint64 pid = 0;
    };

    std::optional<Answer> handOff(const QByteArray& request) const;
    // Takes the lock and listens (run), or meets the running copy after all (its answer), or
    // gives up on a copy that holds the lock without answering (refuse).
    std::variant<Decision, Answer> claim(const QByteArray& request);
    Decision refuse(const QString& message) const;
    bool listen();
    void accept();
    void serve(QLocalSocket* socket);
    void runCommand(QLocalSocket* socket, const std::optional<QJsonObject>& command);

    LogSink* m_logSink;
    QString m_socketPath;
    std::unique_ptr<QLocalServer> m_server;
    // The lock file, locked for the life of this object once this copy is the running one.
    int m_lockDescriptor = -1;
    CommandHandler m_commandHandler;
};

} // namespace vuvo
