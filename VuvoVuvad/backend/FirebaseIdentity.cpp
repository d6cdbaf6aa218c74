#include "VuvoVuvad/backend/FirebaseIdentity.h"

#include "VuvoVuvad/backend/HTTPExchange.h"
#include "VuvoVuvad/backend/TransportError.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/runtime/Cancellation.h"

#include <nlohmann/json.hpp>

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

namespace vuvo {

namespace {

constexpr const char* emulatorVariable = "FIREBASE_AUTH_EMULATOR_HOST";
// A lifetime beyond this is not one the provider gives; capping it keeps the sums in range.
constexpr double longestLifetimeSeconds = 10.0 * 365 * 24 * 3600;

// {"error": {"message": text}}: the text, when the body has that shape and the text says
// something. An empty one would leave the failure without words: the status speaks instead.
std::optional<std::string> providerMessage(const QByteArray& body) {
    const nlohmann::json json = nlohmann::json::parse(body.cbegin(), body.cend(), nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto error = json.find("error");
    if (error == json.end() || !error->is_object()) {
        return std::nullopt;
    }
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string() ||
        message->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return message->get<std::string>();
}

QUrl requestURL(const QString& base, const QString& path) {
    const QString key = Configuration::infoValue(Configuration::Keys::firebaseAPIKey, QString());
    const QUrl url(base + path + key, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        throw TransportError(tern::URLError::badURL);
    }
    return url;
}

// One POST to the provider; its answer, whatever the status.
QCoro::Task<HTTPExchange::Answer> post(QNetworkAccessManager* network, QUrl url,
                                       QByteArray contentType, QByteArray body,
                                       std::stop_token stop) {
    throwIfCancelled(stop);
    QNetworkRequest request(url);
    HTTPExchange::restrictRedirects(request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);

    QCoro::Task<HTTPExchange::Answer> exchange = HTTPExchange::awaitAnswer(
        network->post(request, body), FirebaseIdentity::requestTimeout,
        FirebaseIdentity::answerLimit, stop, HTTPExchange::NetworkState::ignored);
    co_return co_await std::move(exchange);
}

struct Answer {
    std::string idToken;
    std::string refreshToken;
    std::string lifetime;
};

Answer decode(const QByteArray& body, const char* idKey, const char* refreshKey,
              const char* lifetimeKey) {
    const nlohmann::json json = nlohmann::json::parse(body.cbegin(), body.cend(), nullptr, false);
    if (!json.is_object()) {
        throw tern::DecodingError("The identity provider's answer is not a JSON object.");
    }
    const auto text = [&json](const char* key) {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_string()) {
            throw tern::DecodingError(std::string("The identity provider's answer has no text \"") +
                                      key + "\".");
        }
        return found->get<std::string>();
    };
    return Answer{text(idKey), text(refreshKey), text(lifetimeKey)};
}

FirebaseIdentity::Tokens tokensFrom(const Answer& answer, const Clock& clock) {
    const std::chrono::seconds lifetime = FirebaseIdentity::lifetime(answer.lifetime);
    FirebaseIdentity::Tokens tokens;
    tokens.idToken = QString::fromStdString(answer.idToken);
    tokens.refreshToken = QString::fromStdString(answer.refreshToken);
    tokens.expiresAt = clock.wallNow() + lifetime;
    tokens.monotonicExpiresAt = clock.now() + lifetime;
    return tokens;
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

FirebaseIdentity::IdentityError::IdentityError(std::string message, std::optional<int> status)
    : tern::Error(std::move(message))
    , m_status(status) {}

const std::set<std::string, std::less<>>& FirebaseIdentity::IdentityError::revocationReasons() {
    static const std::set<std::string, std::less<>> reasons{
        "TOKEN_EXPIRED",
        "USER_DISABLED",
        "USER_NOT_FOUND",
        "INVALID_REFRESH_TOKEN",
        "INVALID_GRANT",
        "MISSING_REFRESH_TOKEN",
        "CREDENTIAL_TOO_OLD_LOGIN_AGAIN",
        "TOKEN_REVOKED",
    };
    return reasons;
}

bool FirebaseIdentity::IdentityError::isRevocation() const {
    return revocationReasons().contains(message());
}

FirebaseIdentity::Endpoints FirebaseIdentity::Endpoints::production() {
    return Endpoints{QStringLiteral("https://identitytoolkit.googleapis.com"),
                     QStringLiteral("https://securetoken.googleapis.com")};
}

std::optional<FirebaseIdentity::Endpoints>
FirebaseIdentity::Endpoints::emulator(QStringView hostAndPort) {
    if (hostAndPort.isEmpty()) {
        return std::nullopt;
    }
    const QUrl url(QStringLiteral("http://") + hostAndPort.toString(), QUrl::StrictMode);
    const bool plainAuthority = url.isValid() && !url.host().isEmpty() && url.path().isEmpty() &&
                                !url.hasQuery() && !url.hasFragment() && url.userInfo().isEmpty();
    if (!plainAuthority || !isLoopbackHost(url.host())) {
        return std::nullopt;
    }
    const QString origin = QStringLiteral("http://") + url.authority(QUrl::FullyEncoded);
    return Endpoints{origin + QStringLiteral("/identitytoolkit.googleapis.com"),
                     origin + QStringLiteral("/securetoken.googleapis.com")};
}

FirebaseIdentity::Endpoints FirebaseIdentity::Endpoints::fromEnvironment(const Logger& log) {
    const QString value = qEnvironmentVariable(emulatorVariable);
    if (value.isEmpty()) {
        return production();
    }
    if (std::optional<Endpoints> local = emulator(value)) {
        log.notice(QStringLiteral("identity provider: using the local emulator"));
        return *local;
    }
    log.error(QStringLiteral("identity provider: FIREBASE_AUTH_EMULATOR_HOST ignored; only a "
                             "loopback host may serve as the emulator"));
    return production();
}

FirebaseIdentity::FirebaseIdentity(QNetworkAccessManager* network, Clock& clock,
                                   Endpoints endpoints)
    : m_network(network)
    , m_clock(&clock)
    , m_endpoints(std::move(endpoints)) {}

std::chrono::seconds FirebaseIdentity::lifetime(const std::string& text) {
    double seconds = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, seconds);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(seconds)) {
        return defaultLifetime;
    }
    seconds = std::clamp(seconds, -longestLifetimeSeconds, longestLifetimeSeconds);
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

FirebaseIdentity::Tokens FirebaseIdentity::readAnswer(Call call, int status, const QByteArray& body,
                                                      const Clock& clock) {
    if (status < 200 || status > 299) {
        std::string message = providerMessage(body).value_or("HTTP " + std::to_string(status));
        throw IdentityError(std::move(message), status);
    }
    return call == Call::signIn
               ? tokensFrom(decode(body, "idToken", "refreshToken", "expiresIn"), clock)
               : tokensFrom(decode(body, "id_token", "refresh_token", "expires_in"), clock);
}

QCoro::Task<FirebaseIdentity::Tokens> FirebaseIdentity::signIn(QString customToken,
                                                               std::stop_token stop) const {
    // Copies: the call may outlive the value it was made on.
    QNetworkAccessManager* network = m_network;
    const Clock* clock = m_clock;
    const QUrl url = requestURL(m_endpoints.accountsBaseURL,
                                QStringLiteral("/v1/accounts:signInWithCustomToken?key="));
    const nlohmann::ordered_json body{{"token", customToken.toStdString()},
                                      {"returnSecureToken", true}};
    const std::string encoded = body.dump();
    const HTTPExchange::Answer answer =
        co_await post(network, url, QByteArrayLiteral("application/json"),
                      QByteArray(encoded.data(), qsizetype(encoded.size())), stop);
    co_return readAnswer(Call::signIn, answer.status, answer.body, *clock);
}

QCoro::Task<FirebaseIdentity::Tokens> FirebaseIdentity::refresh(QString refreshToken,
                                                                std::stop_token stop) const {
    QNetworkAccessManager* network = m_network;
    const Clock* clock = m_clock;
    const QUrl url = requestURL(m_endpoints.tokenBaseURL, QStringLiteral("/v1/token?key="));
    // Everything outside the unreserved characters is escaped: a form reads "+" as a space.
    const QByteArray body = QByteArrayLiteral("grant_type=refresh_token&refresh_token=") +
                            QUrl::toPercentEncoding(refreshToken);
    const HTTPExchange::Answer answer = co_await post(
        network, url, QByteArrayLiteral("application/x-www-form-urlencoded"), body, stop);
    co_return readAnswer(Call::refresh, answer.status, answer.body, *clock);
}

} // namespace vuvo
