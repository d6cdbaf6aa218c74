#include "tests/app/support/HostileServer.h"

#include "devserver/CertificateAuthority.h"
#include "tests/app/support/BackendTesting.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <algorithm>

namespace vuvo::testing {

namespace {

// Written a piece at a time, and only while the client keeps reading.
constexpr qint64 pieceBytes = 64 * 1024;
constexpr qint64 unsentHighWater = 256 * 1024;

QByteArray readWhole(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "could not read " << path;
        return {};
    }
    return file.readAll();
}

std::optional<qint64> contentLength(const QByteArray& head) {
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
            bool ok = false;
            const qint64 length = line.mid(colon + 1).trimmed().toLongLong(&ok);
            return ok ? std::optional(length) : std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

struct HostileServer::Connection {
    QSslSocket* socket = nullptr;
    QByteArray received;
    bool answered = false;
    bool finished = false;
    qint64 bodyLeft = 0;
    qint64 bodyPosition = 0;
};

HostileServer::HostileServer(Answer answer)
    : m_answer(std::move(answer))
    , m_server(std::make_unique<QSslServer>()) {
    const auto authority = devserver::CertificateAuthority::loadOrCreate(server().dataDirectory());
    const auto identity = authority.issueServerIdentity(m_directory.path());

    QSslConfiguration configuration;
    configuration.setLocalCertificateChain(
        QSslCertificate::fromData(readWhole(identity.certificateFile), QSsl::Pem));
    configuration.setPrivateKey(QSslKey(readWhole(identity.keyFile), QSsl::Ec, QSsl::Pem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server->setSslConfiguration(configuration);

    QObject::connect(m_server.get(), &QSslServer::startedEncryptionHandshake, m_server.get(),
                     [this](QSslSocket*) { ++m_connections; });
    QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, m_server.get(),
                     [this] {
                         while (m_server->hasPendingConnections()) {
                             serve(static_cast<QSslSocket*>(m_server->nextPendingConnection()));
                         }
                     });
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        ADD_FAILURE() << "the hostile server could not listen on loopback";
    }
}

HostileServer::~HostileServer() {
    m_server->close();
}

QString HostileServer::baseURL() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(m_server->serverPort());
}

void HostileServer::serve(QSslSocket* socket) {
    // Owned by the connections below, which end with the socket.
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    QObject::connect(socket, &QSslSocket::readyRead, socket,
                     [this, connection] { readRequest(*connection); });
    // Plain bytes are taken when they are encrypted, encrypted ones when they go out: either
    // makes room for more.
    QObject::connect(socket, &QSslSocket::bytesWritten, socket,
                     [this, connection] { writeMore(*connection); });
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket,
                     [this, connection] { writeMore(*connection); });
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    readRequest(*connection);
}

void HostileServer::readRequest(Connection& connection) {
    connection.received += connection.socket->readAll();
    if (connection.answered) {
        return;
    }
    const qsizetype headEnd = connection.received.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        return;
    }
    const QByteArray head = connection.received.left(headEnd);
    if (connection.received.size() - headEnd - 4 < contentLength(head).value_or(0)) {
        return;
    }
    m_heads.append(head);
    connection.answered = true;

    const qint64 bodyBytes = m_answer.body.isEmpty() ? m_answer.fillerBytes : m_answer.body.size();
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(m_answer.status) + " Hostile\r\n";
    if (!m_answer.location.isEmpty()) {
        answer += "Location: " + m_answer.location + "\r\n";
    }
    answer += "Content-Type: application/json\r\nConnection: close\r\n";
    if (m_answer.chunked) {
        answer += "Transfer-Encoding: chunked\r\n";
    } else {
        answer +=
            "Content-Length: " + QByteArray::number(m_answer.declaredLength.value_or(bodyBytes)) +
            "\r\n";
    }
    connection.socket->write(answer + "\r\n");
    connection.bodyLeft = bodyBytes;
    writeMore(connection);
}

void HostileServer::writeMore(Connection& connection) {
    if (!connection.answered || connection.finished) {
        return;
    }
    QSslSocket* socket = connection.socket;
    // What the socket holds: bytes still to encrypt and encrypted ones still to go out.
    const auto unsent = [socket] {
        return socket->bytesToWrite() + socket->encryptedBytesToWrite();
    };
    while (connection.bodyLeft > 0 && socket->state() == QAbstractSocket::ConnectedState &&
           unsent() < unsentHighWater) {
        const qint64 size = std::min(pieceBytes, connection.bodyLeft);
        const QByteArray piece = m_answer.body.isEmpty()
                                     ? QByteArray(size, 'a')
                                     : m_answer.body.mid(connection.bodyPosition, size);
        if (m_answer.chunked) {
            socket->write(QByteArray::number(size, 16) + "\r\n" + piece + "\r\n");
        } else {
            socket->write(piece);
        }
        connection.bodyLeft -= size;
        connection.bodyPosition += size;
        m_bodyBytesSent += size;
    }
    if (connection.bodyLeft > 0) {
        return;
    }
    connection.finished = true;
    if (m_answer.chunked) {
        socket->write("0\r\n\r\n");
    }
    // An announced length that was not sent keeps the client waiting for the rest.
    if (m_answer.declaredLength.value_or(0) <= connection.bodyPosition) {
        socket->disconnectFromHost();
    }
}

} // namespace vuvo::testing
