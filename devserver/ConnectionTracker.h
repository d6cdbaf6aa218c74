#pragma once

#include <map>
#include <mutex>
#include <openssl/ssl.h>

namespace vuvo::devserver {

// Knows the socket of every TLS connection the server has open, so that stopping can cut idle
// keep-alive connections at once instead of waiting for each to time out. Connections are
// registered when their handshake starts and forgotten when their SSL object is freed, which
// happens before the socket is closed, so a socket shut down here is never one already reused.
class ConnectionTracker {
public:
    ConnectionTracker() = default;
    ConnectionTracker(const ConnectionTracker&) = delete;
    ConnectionTracker& operator=(const ConnectionTracker&) = delete;

    // Tracks connections of this context; the tracker must outlive every SSL object made from it.
    void attach(SSL_CTX* context);

    // Shuts down both directions of every tracked socket; their owners then see end of stream.
    void shutdownAll();

private:
    static void onInfo(const SSL* ssl, int where, int result);
    static void onFree(void* parent, void* pointer, CRYPTO_EX_DATA* data, int index, long argl,
                       void* argp);
    void track(const SSL* ssl, int socket);
    void forget(const SSL* ssl);

    std::mutex m_mutex;
    std::map<const SSL*, int> m_sockets;
};

} // namespace vuvo::devserver
