#include "VuvoVuvad/backend/NetworkThread.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace vuvo {

// One exchange, shared by the thread that awaits it and this one. The request and the stop are
// read here only; the outcome is written here before the resumption is queued and read by the
// caller after it, which the queued call orders.
struct NetworkThread::Job {
    Request request;
    std::stop_token stop;
    std::optional<HTTPExchange::Answer> answer;
    std::exception_ptr error;
    std::coroutine_handle<> waiting;
    QObject* home = nullptr;
};

// Suspends the caller and only then queues the job, so that the resumption can never come before
// the suspension.
class NetworkThread::Handoff {
public:
    Handoff(NetworkThread& thread, std::shared_ptr<Job> job)
        : m_thread(thread)
        , m_job(std::move(job)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        m_job->waiting = waiting;
        QMetaObject::invokeMethod(
            m_thread.m_context,
            [network = m_thread.m_network, context = m_thread.m_context, job = m_job] {
                // Not awaited: it ends by queuing the caller's resumption.
                QCoro::Task<void> running = run(network, context, job);
            },
            Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}

private:
    NetworkThread& m_thread;
    std::shared_ptr<Job> m_job;
};

NetworkThread::NetworkThread()
    : m_home(std::make_unique<QObject>()) {
    m_thread.setObjectName(QStringLiteral("uploads"));
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    m_thread.start();
    // The manager belongs to the thread it is made on.
    QMetaObject::invokeMethod(
        m_context, [this] { m_network = new QNetworkAccessManager; }, Qt::BlockingQueuedConnection);
}

NetworkThread::~NetworkThread() {
    // Aborted replies finish at once, so their exchanges end (and queue their callers'
    // resumptions, which m_home's end then drops) before the manager goes.
    QMetaObject::invokeMethod(
        m_context,
        [network = m_network] {
            for (QNetworkReply* reply : network->findChildren<QNetworkReply*>()) {
                reply->abort();
            }
            delete network;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_context;
}

QCoro::Task<HTTPExchange::Answer> NetworkThread::exchange(Request request, std::stop_token stop) {
    const bool consulted = request.networkState == HTTPExchange::NetworkState::consulted;
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    job->stop = std::move(stop);
    job->home = m_home.get();
    co_await Handoff(*this, job);
    if (job->error && consulted) {
        HTTPExchange::rethrowConsultingNetworkState(job->error);
    }
    if (job->error) {
        std::rethrow_exception(job->error);
    }
    co_return std::move(*job->answer);
}

QCoro::Task<void> NetworkThread::run(QNetworkAccessManager* network, QObject* context,
                                     std::shared_ptr<Job> job) {
    Request& request = job->request;
    try {
        QNetworkReply* sent = nullptr;
        if (request.verb == "GET") {
            sent = network->get(request.request);
        } else if (request.verb == "POST") {
            sent = network->post(request.request, request.body);
        } else {
            sent = network->sendCustomRequest(request.request, request.verb, request.body);
        }
        // The network state is the calling thread's to read; it is consulted there.
        QCoro::Task<HTTPExchange::Answer> exchange =
            HTTPExchange::awaitAnswer(sent, request.limit, request.maximumBodyBytes, job->stop,
                                      HTTPExchange::NetworkState::ignored, context);
        job->answer = co_await std::move(exchange);
    } catch (...) {
        job->error = std::current_exception();
    }
    // The request's body is not needed any more; freed here, where it was sent.
    request.body = QByteArray();
    QMetaObject::invokeMethod(
        job->home, [job] { job->waiting.resume(); }, Qt::QueuedConnection);
}

} // namespace vuvo
