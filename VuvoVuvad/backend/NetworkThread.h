#pragma once

#include "VuvoVuvad/backend/HTTPExchange.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QThread>
#include <chrono>
#include <memory>
#include <stop_token>

class QNetworkAccessManager;
class QObject;

namespace vuvo {

// A thread of its own with a network access manager living on it, for the exchanges that run
// back to back for minutes (the scan's uploads). Qt hands an asynchronous upload body from the
// thread that made the request to its HTTP thread in 16 KiB pieces, each asked for and answered
// with a queued call: a 200 KB batch wakes the requesting thread some thirty times. Made here,
// those wake-ups are this thread's; the thread that awaits the exchange is resumed once, when
// the answer is in (or the exchange failed).
//
// Everything an exchange does is HTTPExchange::awaitAnswer on this thread: the same time limit,
// answer limit, redirect rule and errors as on the main thread. Trust and proxies are Qt's
// process-wide defaults, which every manager shares.
class NetworkThread {
public:
    // One request as the caller built it: the request with its headers, the verb, the body
    // (ignored for GET) and the limits of HTTPExchange::awaitAnswer.
    struct Request {
        QNetworkRequest request;
        QByteArray verb;
        QByteArray body;
        std::chrono::milliseconds limit{0};
        qint64 maximumBodyBytes = 0;
        HTTPExchange::NetworkState networkState = HTTPExchange::NetworkState::consulted;
    };

    // Starts the thread; the calling thread is the one whose coroutines await exchanges.
    NetworkThread();
    // Aborts what is still under way and ends the thread. An exchange still awaited then never
    // resumes its caller, as with a network manager destroyed under its replies.
    ~NetworkThread();

    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // Sends `request` from this thread and resumes the caller on its own thread with the answer,
    // or with the exception awaitAnswer threw. A stop, from any thread, aborts the request.
    QCoro::Task<HTTPExchange::Answer> exchange(Request request, std::stop_token stop);

private:
    struct Job;
    class Handoff;

    // On this thread: one exchange from the request to the caller's resumption.
    static QCoro::Task<void> run(QNetworkAccessManager* network, QObject* context,
                                 std::shared_ptr<Job> job);

    QThread m_thread;
    // Lives on the thread: what the requests, and the aborts asked for by a stop, are queued to.
    QObject* m_context = nullptr;
    // Created and destroyed on the thread.
    QNetworkAccessManager* m_network = nullptr;
    // Lives on the calling thread: what the resumptions are queued to, so none arrives once this
    // object has gone.
    std::unique_ptr<QObject> m_home;
};

} // namespace vuvo
