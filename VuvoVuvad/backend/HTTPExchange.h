#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <chrono>
#include <exception>
#include <stop_token>

// Awaiting one HTTP request that is already on its way, the part the backend client and the
// identity provider's client share.
namespace vuvo::HTTPExchange {

// What came back: the HTTP status (0 when the answer carried none) and the whole body.
struct Answer {
    int status = 0;
    QByteArray body;
};

// Whether the network state is asked about when a request fails without an answer.
enum class NetworkState { consulted, ignored };

// What every request needs before it is sent: redirects are followed only within the request's
// origin (scheme, host and port), so that its bearer token and its body never reach another
// server. Qt 6 would otherwise follow any redirect that does not downgrade to plain HTTP, with
// every header. A redirect elsewhere ends the exchange with TransportError::redirectRefused().
void restrictRedirects(QNetworkRequest& request);

// Waits for `sent` to end and deletes it afterwards. `limit` bounds the whole exchange (Qt's own
// transfer time-out only bounds idle time); zero or less sets none. `maximumBodyBytes` (positive)
// bounds the answer's body: one that announces more in its Content-Length, or brings more while it
// is read, is aborted and throws TransportError (dataLengthExceedsMaximum); the body is read as it
// comes, so no more than that is ever held. A stop, asked for from any thread, aborts the request
// and throws tern::CancellationError, also when the answer made it in the meantime. A request that
// ended without an HTTP answer throws TransportError (timedOut when the limit ended it; "not
// connected" for the failures that follow from a network reported down, when the state is
// consulted). 4xx and 5xx answers are answers, not errors. The abort a stop asks for is queued to
// `replyThread`, an object that lives on the reply's thread at least as long as the reply (the
// application object when none is given: the reply is then the main thread's).
QCoro::Task<Answer> awaitAnswer(QNetworkReply* sent, std::chrono::milliseconds limit,
                                qint64 maximumBodyBytes, std::stop_token stop,
                                NetworkState networkState = NetworkState::consulted,
                                QObject* replyThread = nullptr);

// Rethrows `error`, a failure awaitAnswer threw with the network state ignored, as it would have
// been thrown with the state consulted. For a thread that must not read the network state itself.
[[noreturn]] void rethrowConsultingNetworkState(std::exception_ptr error);

} // namespace vuvo::HTTPExchange
