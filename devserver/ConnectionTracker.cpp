#include "devserver/ConnectionTracker.h"

#include <sys/socket.h>

namespace vuvo::devserver {
namespace {

int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

// The SSL index carries a free callback, which is how a connection is forgotten.
static int connectionIndex(CRYPTO_EX_free* onFree) {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, onFree);
    return index;
}

void ConnectionTracker::attach(SSL_CTX* context) {
    connectionIndex(&ConnectionTracker::onFree);
    SSL_CTX_set_ex_data(context, contextIndex(), this);
    SSL_CTX_set_info_callback(context, &ConnectionTracker::onInfo);
}

void ConnectionTracker::shutdownAll() {
    std::lock_guard lock(m_mutex);
    for (const auto& [ssl, socket] : m_sockets) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

void ConnectionTracker::onInfo(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) {
        return;
    }
    auto* tracker =
        static_cast<ConnectionTracker*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    const int socket = SSL_get_fd(ssl);
    if (tracker == nullptr || socket < 0) {
        return;
    }
    // The SSL object is the server's own; tagging it is how onFree finds the tracker again.
    SSL_set_ex_data(const_cast<SSL*>(ssl), connectionIndex(&ConnectionTracker::onFree), tracker);
    tracker->track(ssl, socket);
}

void ConnectionTracker::onFree(void* parent, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    if (pointer != nullptr) {
        static_cast<ConnectionTracker*>(pointer)->forget(static_cast<const SSL*>(parent));
    }
}

void ConnectionTracker::track(const SSL* ssl, int socket) {
    std::lock_guard lock(m_mutex);
    m_sockets[ssl] = socket;
}

void ConnectionTracker::forget(const SSL* ssl) {
    std::lock_guard lock(m_mutex);
    m_sockets.erase(ssl);
}

} // namespace vuvo::devserver
