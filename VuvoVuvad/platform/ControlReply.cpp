#include "VuvoVuvad/platform/ControlReply.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocalSocket>
#include <QMetaObject>

namespace vuvo {

namespace {

const QByteArray outPrefix = QByteArrayLiteral("out ");
const QByteArray errPrefix = QByteArrayLiteral("err ");

// Runs `then` from the event loop rather than inside whatever is being torn down.
void postToLoop(std::function<void()> then) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(application, std::move(then), Qt::QueuedConnection);
    }
}

} // namespace

ControlReply::ControlReply(QLocalSocket* socket)
    : m_socket(socket) {}

ControlReply::~ControlReply() {
    finish(1);
}

void ControlReply::print(const QString& text) {
    if (!m_finished) {
        send(encodeLine(text, false));
    }
}

void ControlReply::printError(const QString& text) {
    if (!m_finished) {
        send(encodeLine(text, true));
    }
}

void ControlReply::finish(int status) {
    if (m_finished) {
        return;
    }
    m_finished = true;
    send(QByteArrayLiteral("exit ") + QByteArray::number(status));
    if (isConnected()) {
        // Closes once the answer has been written.
        m_socket->disconnectFromServer();
    }
}

bool ControlReply::isConnected() const {
    return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

void ControlReply::afterDelivery(std::function<void()> then) const {
    if (!m_socket) {
        postToLoop(std::move(then));
        return;
    }
    // The server deletes every connection once it has closed, however it closed.
    QObject::connect(m_socket.data(), &QObject::destroyed, m_socket.data(),
                     [then = std::move(then)] { postToLoop(then); });
}

void ControlReply::send(const QByteArray& line) {
    if (isConnected()) {
        m_socket->write(line + '\n');
    }
}

QByteArray ControlReply::encodeLine(const QString& text, bool isError) {
    // A JSON string escapes line breaks, so any text stays on one line of the wire. Qt writes
    // only arrays and objects: the string is written inside an array and the brackets cut off.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return (isError ? errPrefix : outPrefix) + array.mid(1, array.size() - 2);
}

std::optional<ControlReply::Line> ControlReply::decodeLine(const QByteArray& line) {
    const bool isError = line.startsWith(errPrefix);
    if (!isError && !line.startsWith(outPrefix)) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson('[' + line.mid(outPrefix.size()) + ']', &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() ||
        document.array().size() != 1 || !document.array().at(0).isString()) {
        return std::nullopt;
    }
    return Line{document.array().at(0).toString(), isError};
}

} // namespace vuvo
