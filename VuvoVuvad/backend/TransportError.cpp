#include "VuvoVuvad/backend/TransportError.h"

namespace vuvo {

TransportError::TransportError(int code)
    : URLError(code, sentence(code)) {}

TransportError TransportError::fromNetworkError(QNetworkReply::NetworkError error,
                                                bool networkDown) {
    return TransportError(urlErrorCode(error, networkDown));
}

int TransportError::urlErrorCode(QNetworkReply::NetworkError error, bool networkDown) {
    using E = QNetworkReply::NetworkError;
    switch (error) {
    case E::OperationCanceledError:
        return cancelled;
    case E::TimeoutError:
    case E::ProxyTimeoutError:
        return timedOut;
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
        return notConnectedToInternet;
    default:
        break;
    }
    if (networkDown) {
        return notConnectedToInternet;
    }
    switch (error) {
    case E::HostNotFoundError:
    case E::ProxyNotFoundError:
        return cannotFindHost;
    case E::ConnectionRefusedError:
    case E::ProxyConnectionRefusedError:
        return cannotConnectToHost;
    case E::RemoteHostClosedError:
    case E::ProxyConnectionClosedError:
        return networkConnectionLost;
    case E::SslHandshakeFailedError:
        return secureConnectionFailed;
    default:
        return unknown;
    }
}

std::string TransportError::sentence(int code) {
    switch (code) {
    case cancelled:
        return "The request was cancelled.";
    case badURL:
        return "The request URL is not valid.";
    case timedOut:
        return "The request timed out.";
    case cannotFindHost:
        return "The server's host name could not be found.";
    case cannotConnectToHost:
        return "Could not connect to the server.";
    case networkConnectionLost:
        return "The connection to the server was lost.";
    case notConnectedToInternet:
        return "The computer is not connected to a network.";
    case secureConnectionFailed:
        return "A secure connection to the server could not be made.";
    default:
        return "The request failed because of a network error.";
    }
}

} // namespace vuvo
