#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace vuvo {

class ControlReply;
class LogSink;

// Keeps one copy of the agent per user and carries sign-in callbacks to it. The first copy listens
// on a local socket in a user-only directory under $XDG_RUNTIME_DIR; a later copy connects, hands
// over its vuvovuvad: callback URL (the browser starts one with the URL as its argument) or asks
// the running copy to come forward, and is told to exit. Only peers of the same user are heard.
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

    // Connects to a running copy first and listens when nobody answers; when listening loses a
    // race with a copy started at the same moment, the hand-off is tried once more. When another
    // copy runs: a callback URL among `arguments` is handed to it; without one, it is asked to come
    // forward and "Another instance is already running (pid N); this copy is exiting." goes to
    // standard error and the "lifecycle" log. `arguments` are the process's arguments, program
    // name first (QCoreApplication::arguments()).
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
    // error line stoppedAnsweringMessage(). Blocks; needs no running event loop.
    static std::optional<int> sendCommand(const QString& socketPath, const QJsonObject& command,
                                          const OutputHandler& output);

    // $XDG_RUNTIME_DIR/vuvovuvad/<application identifier>.socket; without XDG_RUNTIME_DIR, a
    // per-user directory under the temporary directory.
    static QString defaultSocketPath();
    // The first argument after the program name that is a URL of the vuvovuvad scheme.
    static std::optional<QUrl> callbackURL(const QStringList& arguments);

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
    bool listen();
    void accept();
    void serve(QLocalSocket* socket);
    void runCommand(QLocalSocket* socket, const QByteArray& payload);

    LogSink* m_logSink;
    QString m_socketPath;
    std::unique_ptr<QLocalServer> m_server;
    CommandHandler m_commandHandler;
};

} // namespace vuvo
