#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QLocalSocket;

namespace vuvo {

// The running copy's answer to one command a later copy handed over: lines of output and error
// text, then the exit status the later copy ends with. On the wire each line is "out <JSON
// string>" or "err <JSON string>", and the answer ends with "exit <status>", after which the
// connection closes.
//
// Held by shared pointer by whatever runs the command, on the main thread. The connection may end
// at any time (the later copy was interrupted): output is then dropped, and the command runs on.
// A reply that goes away without finish() ends the answer with status 1.
class ControlReply {
public:
    explicit ControlReply(QLocalSocket* socket);
    ~ControlReply();

    ControlReply(const ControlReply&) = delete;
    ControlReply& operator=(const ControlReply&) = delete;

    // One line of output (standard output in the later copy); text with line breaks arrives as
    // written. Dropped once finished.
    void print(const QString& text);
    // One line for standard error.
    void printError(const QString& text);
    // Ends the answer with the exit status and closes the connection once the answer is written;
    // only the first call counts.
    void finish(int status);

    bool isFinished() const noexcept { return m_finished; }
    // The later copy is still connected.
    bool isConnected() const;

    // Runs `then` from the event loop once the connection has closed (everything written has been
    // handed over, or the peer went away), or soon when it already has.
    void afterDelivery(std::function<void()> then) const;

    // "out <JSON string>" / "err <JSON string>" without the line break, and back: the text of
    // such a line, with which of the two it was; none for anything else.
    static QByteArray encodeLine(const QString& text, bool isError);
    struct Line {
        QString text;
        bool isError = false;
    };
    static std::optional<Line> decodeLine(const QByteArray& line);

private:
    void send(const QByteArray& line);

    QPointer<QLocalSocket> m_socket;
    bool m_finished = false;
};

} // namespace vuvo
