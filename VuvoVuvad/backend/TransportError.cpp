#include "VuvoVuvad/backend/TransportError.h"

#include <utility>

namespace vuvo {

TransportError::TransportError(int code)
    : URLError(code, sentence(code)) {}

TransportError::TransportError(int code, std::string description)
    : URLError(code, std::move(description)) {}

TransportError TransportError::redirectRefused() {
    return TransportError(badServerResponse, "The server sent the request on to another server, "
                                             "and the agent does not follow such redirects.");
}

TransportError TransportError::fromNetworkError(QNetworkReply::NetworkError error,
                                                bool networkDown) {
    if (error == QNetworkReply::InsecureRedirectError) {
        return redirectRefused();
    }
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
    case E::InsecureRedirectError:
        return badServerResponse;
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
    case E::TooManyRedirectsError:
        return httpTooManyRedirects;
    default:
        return unknown;
    }
}

bool TransportError::dependsOnNetworkState(int code) {
    switch (code) {
    case cannotFindHost:
    case cannotConnectToHost:
    case networkConnectionLost:
    case secureConnectionFailed:
    case httpTooManyRedirects:
    case unknown:
        return true;
    default:
        return false;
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
    case httpTooManyRedirects:
        return "The server redirected the request too many times.";
    case dataLengthExceedsMaximum:
        return "The server's answer was larger than the agent accepts.";
    default:
        return "The request failed because of a network error.";
    }
}

} // namespace vuvo
