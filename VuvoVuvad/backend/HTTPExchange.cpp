#include "VuvoVuvad/backend/HTTPExchange.h"

#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/runtime/Cancellation.h"
#include "core/support/CancellationError.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QMetaObject>
#include <QNetworkInformation>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <memory>

namespace vuvo::HTTPExchange {

namespace {

// Qt also flags an HTTP answer it received in full when its status is 4xx or 5xx, with errors of
// the content, protocol and server groups (400, for one, is ProtocolInvalidOperationError). Those
// are answers. Network and proxy errors (below 200), and a response Qt could not parse, are not.
bool isHTTPAnswer(QNetworkReply::NetworkError error) {
    return error == QNetworkReply::NoError ||
           (static_cast<int>(error) >= 200 && error != QNetworkReply::ProtocolFailure);
}

// Only known when the application has loaded a network-information back end.
bool networkIsDown() {
    const QNetworkInformation* information = QNetworkInformation::instance();
    return information != nullptr &&
           information->reachability() == QNetworkInformation::Reachability::Disconnected;
}

// What Qt holds of an answer before this code takes it; past it, Qt stops reading.
constexpr qint64 readBufferBytes = 256 * 1024;

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

} // namespace

void restrictRedirects(QNetworkRequest& request) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
}

QCoro::Task<Answer> awaitAnswer(QNetworkReply* sent, std::chrono::milliseconds limit,
                                qint64 maximumBodyBytes, std::stop_token stop,
                                NetworkState networkState, QObject* replyThread) {
    // Deleted only after the await below has returned: a reply destroyed while awaited would
    // leave this coroutine suspended for ever.
    std::unique_ptr<QNetworkReply, DeleteLater> reply(sent);

    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, sent, [sent] { sent->abort(); });
    if (limit.count() > 0) {
        deadline.start(limit);
    }

    // The reply may only be touched on its own thread, and may be gone by the time the abort
    // gets there.
    const QPointer<QNetworkReply> guard(sent);
    const std::stop_callback abortOnStop(stop, [guard, replyThread] {
        QObject* context = replyThread != nullptr ? replyThread : QCoreApplication::instance();
        if (context != nullptr) {
            QMetaObject::invokeMethod(
                context,
                [guard] {
                    if (guard) {
                        guard->abort();
                    }
                },
                Qt::QueuedConnection);
        }
    });

    // The body is taken as it arrives and the reply cut off once it would pass the limit, so an
    // answer of any size costs no more than the limit. Qt's own buffer is bounded too: without a
    // size it reads from the network as fast as it can, however far the main thread is behind.
    // The timer is the connections' context: they end with this call.
    sent->setReadBufferSize(std::min(maximumBodyBytes + 1, readBufferBytes));
    QByteArray body;
    bool tooLarge = false;
    const auto cutOff = [sent, &tooLarge] {
        tooLarge = true;
        sent->abort();
    };
    QObject::connect(sent, &QNetworkReply::metaDataChanged, &deadline, [&, sent] {
        const QVariant declared = sent->header(QNetworkRequest::ContentLengthHeader);
        if (!tooLarge && declared.isValid() && declared.toLongLong() > maximumBodyBytes) {
            cutOff();
        }
    });
    QObject::connect(sent, &QNetworkReply::readyRead, &deadline, [&, sent] {
        if (tooLarge) {
            return;
        }
        if (body.size() + sent->bytesAvailable() > maximumBodyBytes) {
            cutOff();
            return;
        }
        body += sent->readAll();
    });

    co_await sent;
    deadline.stop();

    // The caller has moved on and must not act on an answer that came in the meantime.
    throwIfCancelled(stop);
    if (tooLarge || body.size() + reply->bytesAvailable() > maximumBodyBytes) {
        throw TransportError(tern::URLError::dataLengthExceedsMaximum);
    }
    const QNetworkReply::NetworkError error = reply->error();
    // Not asked for through the stop token, so the deadline (or the manager's own transfer
    // time-out) ended it.
    if (error == QNetworkReply::OperationCanceledError) {
        throw TransportError(tern::URLError::timedOut);
    }
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (error != QNetworkReply::NoError && !(statusAttribute.isValid() && isHTTPAnswer(error))) {
        throw TransportError::fromNetworkError(error, networkState == NetworkState::consulted &&
                                                          networkIsDown());
    }
    Answer answer;
    answer.status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    answer.body = std::move(body) + reply->readAll();
    co_return answer;
}

void rethrowConsultingNetworkState(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const TransportError& failure) {
        if (TransportError::dependsOnNetworkState(failure.code()) && networkIsDown()) {
            throw TransportError(tern::URLError::notConnectedToInternet);
        }
        throw;
    }
}

} // namespace vuvo::HTTPExchange
