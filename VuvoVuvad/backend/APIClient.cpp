#include "VuvoVuvad/backend/APIClient.h"

#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/backend/HTTPExchange.h"
#include "VuvoVuvad/backend/NetworkThread.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/runtime/Cancellation.h"
#include "core/account/SessionPolicy.h"
#include "core/support/UTF8.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextBoundaryFinder>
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

} // namespace

APIClient::APIClient(QNetworkAccessManager* network, QString baseURL, TokenProvider tokenProvider,
                     double requestTimeout, SessionExpiredHandler onSessionExpired)
    : m_network(network)
    , m_baseURL(std::move(baseURL))
    , m_tokenProvider(std::move(tokenProvider))
    , m_requestTimeout(requestTimeout)
    , m_onSessionExpired(std::move(onSessionExpired)) {}

APIClient APIClient::onThread(std::shared_ptr<NetworkThread> thread) const {
    APIClient copy = *this;
    copy.m_thread = std::move(thread);
    return copy;
}

APIClient APIClient::withAnswerLimit(qint64 bytes) const {
    APIClient copy = *this;
    copy.m_answerLimit = bytes;
    return copy;
}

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

QCoro::Task<void> APIClient::exchange(APIClient client, QString path, QString method, Body body,
                                      Accept accept, std::stop_token stop) {
    const QUrl url(client.m_baseURL + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        throw TransportError(tern::URLError::badURL);
    }

    QNetworkRequest request(url);
    HTTPExchange::restrictRedirects(request);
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
    if (!isGet) {
        if (const auto* json = std::get_if<nlohmann::ordered_json>(&body)) {
            payload = encode(*json);
        } else if (auto* encoded = std::get_if<EncodedJSON>(&body)) {
            payload = std::move(encoded->bytes);
        }
    }

    throwIfCancelled(stop);

    // The limit here is on the whole exchange.
    const std::chrono::milliseconds limit =
        client.m_requestTimeout > 0 ? std::chrono::ceil<std::chrono::milliseconds>(
                                          std::chrono::duration<double>(client.m_requestTimeout))
                                    : std::chrono::milliseconds(0);
    HTTPExchange::Answer answer;
    if (client.m_thread) {
        NetworkThread::Request sending{
            .request = std::move(request),
            .verb = method.toLatin1(),
            .body = std::move(payload),
            .limit = limit,
            .maximumBodyBytes = client.m_answerLimit,
            .networkState = HTTPExchange::NetworkState::consulted,
        };
        QCoro::Task<HTTPExchange::Answer> exchange =
            client.m_thread->exchange(std::move(sending), stop);
        answer = co_await std::move(exchange);
    } else {
        QNetworkAccessManager* network = client.m_network;
        QNetworkReply* sent = nullptr;
        if (isGet) {
            sent = network->get(request);
        } else if (method == u"POST") {
            sent = network->post(request, payload);
        } else {
            sent = network->sendCustomRequest(request, method.toLatin1(), payload);
        }
        QCoro::Task<HTTPExchange::Answer> exchange = HTTPExchange::awaitAnswer(
            sent, limit, client.m_answerLimit, stop, HTTPExchange::NetworkState::consulted);
        answer = co_await std::move(exchange);
    }
    const int status = answer.status;
    const QByteArray& bytes = answer.body;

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
