#pragma once

#include "tests/support/TemporaryDirectory.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

class QSslServer;
class QSslSocket;

namespace vuvo::testing {

// An HTTPS server on loopback that gives every request the same answer, one a real backend never
// gives: a redirect to another server, or a body far larger than any endpoint's. Its certificate
// is signed by the CA of the reference backend of this test run, so the clients trust it as they
// trust that backend, and it is a different origin (another port). It runs on the main thread, so
// it answers while a test awaits a call. The answer is written as the client reads it, so a
// client that stops reading stops the server too.
class HostileServer {
public:
    struct Answer {
        int status = 200;
        // A Location header, when not empty.
        QByteArray location;
        // The body; when empty, `fillerBytes` bytes of filler are sent instead.
        QByteArray body;
        qint64 fillerBytes = 0;
        // Chunked transfer coding, which announces no length, instead of a Content-Length.
        bool chunked = false;
        // The Content-Length sent instead of the real one. A length larger than what is sent
        // leaves the answer hanging after the last byte.
        std::optional<qint64> declaredLength;
    };

    explicit HostileServer(Answer answer);
    ~HostileServer();

    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    QString baseURL() const; // "https://127.0.0.1:PORT"
    // The answer for the requests from now on.
    void setAnswer(Answer answer) { m_answer = std::move(answer); }

    // Connections accepted (TCP, before any TLS), requests read in full, the request heads
    // (request line and headers) and the body bytes written so far.
    int connections() const { return m_connections; }
    int requests() const { return static_cast<int>(m_heads.size()); }
    const QList<QByteArray>& heads() const { return m_heads; }
    qint64 bodyBytesSent() const { return m_bodyBytesSent; }

private:
    struct Connection;

    void serve(QSslSocket* socket);
    void readRequest(Connection& connection);
    void writeMore(Connection& connection);

    Answer m_answer;
    tern::testing::TemporaryDirectory m_directory;
    std::unique_ptr<QSslServer> m_server;
    int m_connections = 0;
    QList<QByteArray> m_heads;
    qint64 m_bodyBytesSent = 0;
};

} // namespace vuvo::testing
