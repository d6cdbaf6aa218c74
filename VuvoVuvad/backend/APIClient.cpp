#include "VuvoVuvad/backend/APIClient.h"

#include "VuvoVuvad/app/Configuration.h"
#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/runtime/Cancellation.h"
#include "core/account/SessionPolicy.h"
#include "core/support/CancellationError.h"
#include "core/support/UTF8.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkInformation>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <string_view>

namespace vuvo {

namespace {

// How much of an answer that is not an envelope becomes the error text.
constexpr qsizetype failureBodyCharacters = 500;

// An optional text member: absent or null is no value; any other non-text value makes the whole
// envelope undecodable.
bool readOptionalText(const nlohmann::json& object, const char* key,
                      std::optional<std::string>& out) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return true;
    }
    if (!found->is_string()) {
        return false;
    }
    out = found->get<std::string>();
    return true;
}

QByteArray encode(const nlohmann::ordered_json& body) {
    try {
        const std::string text =
            body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    } catch (const nlohmann::ordered_json::exception&) {
        throw tern::Error("The request body could not be encoded as JSON.");
    }
}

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

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

} // namespace

APIClient::APIClient(QNetworkAccessManager* network, QString baseURL, TokenProvider tokenProvider,
                     double requestTimeout, SessionExpiredHandler onSessionExpired)
    : m_network(network)
    , m_baseURL(std::move(baseURL))
    , m_tokenProvider(std::move(tokenProvider))
    , m_requestTimeout(requestTimeout)
    , m_onSessionExpired(std::move(onSessionExpired)) {}

QCoro::Task<nlohmann::json> APIClient::send(QString path, QString method,
                                            std::optional<nlohmann::ordered_json> body,
                                            std::stop_token stop) const {
    return send(
        std::move(path), std::move(method), std::move(body),
        [](const nlohmann::json& data) { return data; }, std::move(stop));
}

QString APIClient::userAgent() {
    return Configuration::displayName() + QStringLiteral("-mac/") +
           Configuration::infoValue(QStringLiteral("CFBundleShortVersionString"),
                                    QStringLiteral("0.0.0"));
}

std::string APIClient::leadingCharacters(const QByteArray& utf8, qsizetype limit) {
    if (!tern::UTF8::isValid(std::string_view(utf8.constData(), utf8.size()))) {
        return {};
    }
    const QString text = QString::fromUtf8(utf8);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype count = 0; count < limit; ++count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) {
            break;
        }
        end = next;
    }
    return text.left(end).toStdString();
}

std::optional<APIClient::Envelope> APIClient::readEnvelope(const QByteArray& body,
                                                           const Accept& accept) {
    // Any failure to read the envelope, including a "data" that `accept` rejects, means there is
    // no envelope; the caller then falls back to the raw body.
    try {
        const nlohmann::json json = nlohmann::json::parse(body.cbegin(), body.cend());
        if (!json.is_object()) {
            return std::nullopt;
        }
        const auto ok = json.find("ok");
        if (ok == json.end() || !ok->is_boolean()) {
            return std::nullopt;
        }
        Envelope envelope;
        envelope.ok = ok->get<bool>();
        if (!readOptionalText(json, "error", envelope.error) ||
            !readOptionalText(json, "code", envelope.code)) {
            return std::nullopt;
        }
        const auto data = json.find("data");
        if (data != json.end() && !data->is_null()) {
            accept(*data);
            envelope.hasData = true;
        }
        return envelope;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<APIError> APIClient::answerFailure(int status, const QByteArray& body,
                                                 const std::optional<Envelope>& envelope) {
    if (status >= 200 && status <= 299 && envelope && envelope->ok) {
        if (!envelope->hasData) {
            return APIError(status, "Response had no data.");
        }
        return std::nullopt;
    }
    if (envelope && envelope->error) {
        return APIError(status, *envelope->error);
    }
    return APIError(status, leadingCharacters(body, failureBodyCharacters));
}

QCoro::Task<void> APIClient::exchange(APIClient client, QString path, QString method,
                                      std::optional<nlohmann::ordered_json> body, Accept accept,
                                      std::stop_token stop) {
    const QUrl url(client.m_baseURL + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        throw TransportError(tern::URLError::badURL);
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
    request.setRawHeader(
        QByteArray(tern::SessionPolicy::headerName.data(),
                   static_cast<qsizetype>(tern::SessionPolicy::headerName.size())),
        QByteArray(tern::SessionPolicy::headerValue.data(),
                   static_cast<qsizetype>(tern::SessionPolicy::headerValue.size())));

    if (client.m_tokenProvider) {
        const std::optional<QString> token = co_await client.m_tokenProvider();
        if (token) {
            request.setRawHeader(QByteArrayLiteral("Authorization"),
                                 QByteArrayLiteral("Bearer ") + token->toUtf8());
        }
    }

    const bool isGet = method == u"GET";
    QByteArray payload;
    if (body && !isGet) {
        payload = encode(*body);
    }

    throwIfCancelled(stop);

    QNetworkAccessManager* network = client.m_network;
    QNetworkReply* sent = nullptr;
    if (isGet) {
        sent = network->get(request);
    } else if (method == u"POST") {
        sent = network->post(request, payload);
    } else {
        sent = network->sendCustomRequest(request, method.toLatin1(), payload);
    }
    // Deleted only after the await below has returned: a reply destroyed while awaited would
    // leave this coroutine suspended for ever.
    std::unique_ptr<QNetworkReply, DeleteLater> reply(sent);

    // Qt's transfer time-out is an idle time-out; the limit here is on the whole exchange.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, sent, [sent] { sent->abort(); });
    if (client.m_requestTimeout > 0) {
        deadline.start(std::chrono::ceil<std::chrono::milliseconds>(
            std::chrono::duration<double>(client.m_requestTimeout)));
    }

    // A stop may be requested from any thread; the reply may only be touched on its own (the main)
    // thread, and may be gone by the time the abort gets there.
    const QPointer<QNetworkReply> guard(sent);
    const std::stop_callback abortOnStop(stop, [guard] {
        if (QCoreApplication* application = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                application,
                [guard] {
                    if (guard) {
                        guard->abort();
                    }
                },
                Qt::QueuedConnection);
        }
    });

    co_await sent;
    deadline.stop();

    // A stop wins even over an answer that made it in the meantime: the caller has moved on and
    // must not act on it.
    throwIfCancelled(stop);
    const QNetworkReply::NetworkError error = reply->error();
    // Not asked for through the stop token, so the deadline above (or the manager's own transfer
    // time-out) ended it.
    if (error == QNetworkReply::OperationCanceledError) {
        throw TransportError(tern::URLError::timedOut);
    }
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (error != QNetworkReply::NoError && !(statusAttribute.isValid() && isHTTPAnswer(error))) {
        throw TransportError::fromNetworkError(error, networkIsDown());
    }

    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    const QByteArray bytes = reply->readAll();
    reply.reset();

    const std::optional<Envelope> envelope = readEnvelope(bytes, accept);
    std::optional<APIError> failure = answerFailure(status, bytes, envelope);
    if (!failure) {
        co_return;
    }

    // Only a 401 answer ends the session, so a successful envelope without data never gets here.
    const std::optional<std::string> code = envelope ? envelope->code : std::nullopt;
    if (client.m_onSessionExpired && tern::SessionPolicy::isSessionExpired(status, code)) {
        co_await client.m_onSessionExpired();
    }
    throw std::move(*failure);
}

} // namespace vuvo
