#pragma once

#include "core/support/URLError.h"

#include <QNetworkReply>
#include <string>

namespace vuvo {

// A request that got no HTTP answer: the network layer's error, carried with the code the URL
// error domain gives the same condition, so that the retry policy can tell a dropped connection
// from a refused one. The description is a fixed sentence per condition; it never holds the URL,
// a header or a body.
class TransportError : public tern::URLError {
public:
    explicit TransportError(int code);

    // A redirect to another origin, which is not followed (HTTPExchange::restrictRedirects). A bad
    // server response as far as the retry policy goes: asking again would only be sent there again.
    static TransportError redirectRefused();

    // `networkDown`: the system reports no usable network, which turns the failures that follow
    // from it (unknown host, refused connection, ...) into "not connected".
    static TransportError fromNetworkError(QNetworkReply::NetworkError error,
                                           bool networkDown = false);

    static int urlErrorCode(QNetworkReply::NetworkError error, bool networkDown = false);
    // Whether urlErrorCode gives `code` only for a network reported up, so that the same failure
    // with the network down would have been "not connected".
    static bool dependsOnNetworkState(int code);
    // The fixed sentence for a URL error code.
    static std::string sentence(int code);

private:
    TransportError(int code, std::string description);
};

} // namespace vuvo
