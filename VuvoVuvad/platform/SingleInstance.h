#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace vuvo {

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

    LogSink* m_logSink;
    QString m_socketPath;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace vuvo
