#pragma once

#include "VuvoVuvad/backend/APIError.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

class QNetworkAccessManager;

namespace vuvo {

class NetworkThread;

// The body of a request that carries nothing; it goes out as {}.
struct Empty {
    nlohmann::ordered_json toJSON() const { return nlohmann::ordered_json::object(); }
    bool operator==(const Empty&) const = default;
};

// A request body that is JSON text already, encoded away from the thread that sends it; it goes
// out byte for byte as it stands.
struct EncodedJSON {
    QByteArray bytes;
};

// The one HTTP client of the backend. A request gets the fixed headers (JSON content type, the
// User-Agent the backend keys on, the session policy) and a bearer token when the provider has
// one; the answer is the backend's envelope {"ok", "data", "error", "code"}, whose "data" is
// returned on success. Every other outcome with an HTTP answer is an APIError; a request that got
// no answer fails with TransportError, and one stopped through its stop_token with
// tern::CancellationError. Redirects are followed only within the base URL's origin, and an
// answer larger than answerLimit() is cut off (both TransportError, neither worth a retry).
//
// A plain value: copy it freely. Calls run on the main thread; the network manager is owned
// elsewhere and must outlive every call (a reply destroyed with its manager would never resume
// the waiting call).
class APIClient {
public:
    using TokenProvider = std::function<QCoro::Task<std::optional<QString>>()>;
    using SessionExpiredHandler = std::function<QCoro::Task<void>()>;

    // baseURL: scheme and host (and port), the path is appended as it stands. requestTimeout:
    // seconds one exchange may take in total, from sending to the end of the answer; zero or less
    // means no limit. onSessionExpired: awaited once before a 401 "session_expired" answer is
    // thrown.
    APIClient(QNetworkAccessManager* network, QString baseURL, TokenProvider tokenProvider,
              double requestTimeout, SessionExpiredHandler onSessionExpired = {});

    // The largest answer body a call accepts unless told otherwise: every endpoint but the
    // handle digest answers with a small JSON object, and a proxy's error page is a few kilobytes.
    static constexpr qint64 defaultAnswerLimit = 1024 * 1024;

    QNetworkAccessManager* network() const noexcept { return m_network; }
    const QString& baseURL() const noexcept { return m_baseURL; }
    double requestTimeout() const noexcept { return m_requestTimeout; }
    qint64 answerLimit() const noexcept { return m_answerLimit; }

    // A copy whose requests are sent and awaited on `thread` (and its own network manager)
    // instead of the calling thread's manager; the calls are made and resumed on the calling
    // thread as before. `thread` must outlive every call, like the manager.
    APIClient onThread(std::shared_ptr<NetworkThread> thread) const;

    // A copy whose calls accept answer bodies of up to `bytes` (positive), for an endpoint whose
    // answers run larger than the default.
    APIClient withAnswerLimit(qint64 bytes) const;

    // The envelope's "data" (never null). A GET goes out without a body whatever `body` holds.
    QCoro::Task<nlohmann::json> send(QString path, QString method,
                                     std::optional<nlohmann::ordered_json> body = std::nullopt,
                                     std::stop_token stop = {}) const;

    // The same, with "data" turned into the caller's type by `decode`. A decode that throws makes
    // the answer undecodable: the call fails with APIError carrying the start of the raw body,
    // never with the decoder's own error.
    template <typename Decode>
    requires std::invocable<Decode&, const nlohmann::json&>
    auto send(QString path, QString method, std::optional<nlohmann::ordered_json> body,
              Decode decode, std::stop_token stop = {}) const
        -> QCoro::Task<std::decay_t<std::invoke_result_t<Decode&, const nlohmann::json&>>> {
        using T = std::decay_t<std::invoke_result_t<Decode&, const nlohmann::json&>>;
        return decoded<T, Decode>(*this, std::move(path), std::move(method),
                                  toBody(std::move(body)), std::move(decode), std::move(stop));
    }

    // The same with a body encoded beforehand (EncodedJSON), so that the calling thread does not
    // encode it.
    template <typename Decode>
    requires std::invocable<Decode&, const nlohmann::json&>
    auto send(QString path, QString method, EncodedJSON body, Decode decode,
              std::stop_token stop = {}) const
        -> QCoro::Task<std::decay_t<std::invoke_result_t<Decode&, const nlohmann::json&>>> {
        using T = std::decay_t<std::invoke_result_t<Decode&, const nlohmann::json&>>;
        return decoded<T, Decode>(*this, std::move(path), std::move(method), Body(std::move(body)),
                                  std::move(decode), std::move(stop));
    }

    // Display name + "-mac/" + short version, e.g. "Vuvo Vuvad-mac/1.4.2".
    static QString userAgent();

    // At most the first `limit` user-perceived characters (grapheme clusters) of UTF-8 text; empty
    // when the bytes are not valid UTF-8.
    static std::string leadingCharacters(const QByteArray& utf8, qsizetype limit);

    // Takes a non-null "data" while an envelope is read; by throwing it makes the envelope
    // undecodable.
    using Accept = std::function<void(const nlohmann::json& data)>;

    // The backend's envelope as read from an answer's body.
    struct Envelope {
        bool ok = false;
        bool hasData = false;
        std::optional<std::string> error;
        std::optional<std::string> code;

        bool operator==(const Envelope&) const = default;
    };

    // The envelope of an answer's body: a JSON object with a boolean "ok", "error" and "code"
    // texts when present and not null, and a non-null "data" that `accept` took. No value when
    // the body is anything else, including a "data" that `accept` rejected. Pure.
    static std::optional<Envelope> readEnvelope(const QByteArray& body, const Accept& accept);

    // What a call makes of an answer with this status, body and envelope (readEnvelope's):
    // nothing for a 2xx answer with a successful envelope that has data, the APIError it fails
    // with otherwise. Pure; the session-expired hook is the exchange's business.
    static std::optional<APIError> answerFailure(int status, const QByteArray& body,
                                                 const std::optional<Envelope>& envelope);

private:
    // No body, a JSON value encoded as the exchange starts, or text encoded beforehand.
    using Body = std::variant<std::monostate, nlohmann::ordered_json, EncodedJSON>;
    static Body toBody(std::optional<nlohmann::ordered_json> body) {
        return body ? Body(std::move(*body)) : Body();
    }

    // The exchange itself. `accept` receives a non-null "data" while the envelope is read; when it
    // throws, the envelope counts as undecodable. Returns only for a successful envelope. Static,
    // with everything by value, so that a call outlives the value it was made on.
    static QCoro::Task<void> exchange(APIClient client, QString path, QString method, Body body,
                                      Accept accept, std::stop_token stop);

    template <typename T, typename Decode>
    static QCoro::Task<T> decoded(APIClient client, QString path, QString method, Body body,
                                  Decode decode, std::stop_token stop) {
        std::optional<T> value;
        Accept accept = [&value, &decode](const nlohmann::json& data) {
            value.emplace(decode(data));
        };
        co_await exchange(std::move(client), std::move(path), std::move(method), std::move(body),
                          std::move(accept), std::move(stop));
        co_return std::move(*value);
    }

    QNetworkAccessManager* m_network;
    QString m_baseURL;
    TokenProvider m_tokenProvider;
    double m_requestTimeout;
    SessionExpiredHandler m_onSessionExpired;
    qint64 m_answerLimit = defaultAnswerLimit;
    std::shared_ptr<NetworkThread> m_thread;
};

} // namespace vuvo
