#include "VuvoVuvad/auth/DeviceAuth.h"

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/platform/Browser.h"
#include "VuvoVuvad/runtime/Cancellation.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "core/support/CancellationError.h"
#include "core/support/Error.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <array>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <utility>

namespace vuvo {

namespace {

constexpr int verifierBytes = 32;
constexpr int stateBytes = 16;

QString base64URL(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// `count` bytes of OpenSSL's generator, base64url without padding.
template <int count>
QString randomText() {
    std::array<unsigned char, count> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw AuthError("Could not start the sign-in: no secure random bytes were available.");
    }
    return base64URL(QByteArray(reinterpret_cast<const char*>(bytes.data()), count));
}

// Compares in time that does not depend on where the texts differ.
bool sameSecret(const QString& left, const QString& right) {
    const QByteArray a = left.toUtf8();
    const QByteArray b = right.toUtf8();
    return a.size() == b.size() &&
           CRYPTO_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

// One item of a query as it stands in the URL: a name, and a value unless the item has no "=".
// Kept apart from QUrlQuery, which cannot tell "error" from "error=".
struct QueryItem {
    QString name;
    std::optional<QString> value;
};

QList<QueryItem> queryItems(const QString& encodedQuery) {
    QList<QueryItem> items;
    if (encodedQuery.isEmpty()) {
        return items;
    }
    for (const QString& part : encodedQuery.split(u'&')) {
        const qsizetype equals = part.indexOf(u'=');
        QueryItem item;
        item.name =
            QUrl::fromPercentEncoding(part.left(equals < 0 ? part.size() : equals).toUtf8());
        if (equals >= 0) {
            item.value = QUrl::fromPercentEncoding(part.mid(equals + 1).toUtf8());
        }
        items.append(std::move(item));
    }
    return items;
}

const QueryItem* firstNamed(const QList<QueryItem>& items, QStringView name) {
    for (const QueryItem& item : items) {
        if (item.name == name) {
            return &item;
        }
    }
    return nullptr;
}

QString encodedQueryValue(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// Ends the waiting sign-in when no callback has come after the response time-out. Static, with
// everything by value: it outlives nothing it does not hold.
QCoro::Task<void> endWithoutResponse(std::shared_ptr<ResumeOnce> waiting, Clock* clock,
                                     std::stop_token stop) {
    try {
        co_await clock->sleep(DeviceAuth::responseTimeout, stop);
    } catch (const tern::CancellationError&) {
        co_return;
    }
    waiting->fail(AuthError("Sign-in ended without a response."));
}

} // namespace

nlohmann::ordered_json TokenRequest::toJSON() const {
    return nlohmann::ordered_json{{"code", code}, {"codeVerifier", codeVerifier}};
}

TokenResponse TokenResponse::fromJSON(const nlohmann::json& json) {
    const auto text = [&json](const char* key) {
        if (!json.is_object()) {
            throw tern::DecodingError("The sign-in answer is not a JSON object.");
        }
        const auto found = json.find(key);
        if (found == json.end() || !found->is_string()) {
            throw tern::DecodingError(std::string("The sign-in answer has no text \"") + key +
                                      "\".");
        }
        return found->get<std::string>();
    };
    TokenResponse response;
    response.customToken = text("customToken");
    response.uid = text("uid");
    return response;
}

DeviceAuth::DeviceAuth(Clock& clock, LogSink& logSink, Options options)
    : m_clock(&clock)
    , m_logSink(&logSink)
    , m_options(std::move(options)) {}

DeviceAuth::~DeviceAuth() = default;

QString DeviceAuth::makeVerifier() {
    return randomText<verifierBytes>();
}

QString DeviceAuth::makeState() {
    return randomText<stateBytes>();
}

QString DeviceAuth::challenge(const QString& verifier) {
    const QByteArray utf8 = verifier.toUtf8();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(utf8.constData(), static_cast<std::size_t>(utf8.size()), digest.data(), &length,
                   EVP_sha256(), nullptr) != 1) {
        throw AuthError("Could not start the sign-in: the challenge could not be computed.");
    }
    return base64URL(
        QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(length)));
}

QUrl DeviceAuth::signInURL(const QString& webBaseURL, const QString& challenge,
                           const QString& version, const QString& state) {
    QUrl url(webBaseURL + QStringLiteral("/link"), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty() || url.hasQuery()) {
        throw AuthError("Could not build the sign-in URL.");
    }
    // Encoded by hand: QUrlQuery leaves "+" as it is, which a web server reads as a space.
    url.setQuery(QStringLiteral("challenge=") + encodedQueryValue(challenge) +
                     QStringLiteral("&client=mac&v=") + encodedQueryValue(version) +
                     QStringLiteral("&state=") + encodedQueryValue(state),
                 QUrl::StrictMode);
    if (!url.isValid()) {
        throw AuthError("Could not build the sign-in URL.");
    }
    return url;
}

QString DeviceAuth::authorizationCode(const QUrl& callback) {
    if (!callback.isValid() || !callback.hasQuery()) {
        throw AuthError("Sign-in returned an unreadable response.");
    }
    const QList<QueryItem> items = queryItems(callback.query(QUrl::FullyEncoded));
    if (items.isEmpty()) {
        throw AuthError("Sign-in did not return an authorization code.");
    }
    // The site's refusal wins over a code in the same answer.
    if (const QueryItem* error = firstNamed(items, u"error"); error != nullptr && error->value) {
        tern::SignInFailure failure =
            tern::SignInFailure::callbackError(error->value->toStdString());
        std::string message = failure.message();
        throw AuthError(std::move(message), std::move(failure));
    }
    const QueryItem* code = firstNamed(items, u"code");
    if (code == nullptr || !code->value || code->value->isEmpty()) {
        throw AuthError("Sign-in did not return an authorization code.");
    }
    return *code->value;
}

std::optional<QString> DeviceAuth::callbackState(const QUrl& callback) {
    const QList<QueryItem> items = queryItems(callback.query(QUrl::FullyEncoded));
    const QueryItem* state = firstNamed(items, u"state");
    if (state == nullptr) {
        return std::nullopt;
    }
    return state->value.value_or(QString());
}

bool DeviceAuth::openInDefaultBrowser(const QUrl& url) {
    return Browser::openPrivately(url);
}

QCoro::Task<QString> DeviceAuth::authorize(APIClient api, std::stop_token stop) {
    const QString verifier = makeVerifier();
    const QString state = makeState();
    const QString webBaseURL =
        m_options.webBaseURL.isEmpty() ? Configuration::webBaseURL() : m_options.webBaseURL;
    const QUrl url = signInURL(
        webBaseURL, challenge(verifier),
        Configuration::infoValue(Configuration::Keys::shortVersion, QStringLiteral("0.0.0")),
        state);

    const QUrl callback = co_await present(url, state, stop);
    const QString code = authorizationCode(callback);

    const TokenRequest request{code.toStdString(), verifier.toStdString()};
    const TokenResponse response =
        co_await api.send(QString::fromLatin1(tokenPath.data(), qsizetype(tokenPath.size())),
                          QStringLiteral("POST"), request.toJSON(), &TokenResponse::fromJSON, stop);
    co_return QString::fromStdString(response.customToken);
}

QCoro::Task<QUrl> DeviceAuth::present(QUrl url, QString state, std::stop_token stop) {
    throwIfCancelled(stop);
    if (m_waiting) {
        throw AuthError("A sign-in is already waiting for the browser.");
    }
    const auto waiting = std::make_shared<ResumeOnce>();
    m_waiting = waiting;
    m_waitingState = std::move(state);

    // The time-out runs from the moment the page is shown; whatever settles the sign-in first
    // stops it.
    std::stop_source timeoutStop;
    QCoro::Task<void> timeout = endWithoutResponse(waiting, m_clock, timeoutStop.get_token());
    const std::stop_callback cancelOnStop(stop,
                                          [waiting] { waiting->fail(tern::CancellationError()); });

    const BrowserOpener& open =
        m_options.openBrowser ? m_options.openBrowser : BrowserOpener(&openInDefaultBrowser);
    bool opened = false;
    try {
        opened = open(url);
    } catch (const std::exception&) {
        opened = false;
    }
    if (!opened) {
        waiting->fail(AuthError("Could not open the sign-in window."));
    }

    QUrl callback;
    std::exception_ptr failure;
    try {
        callback = co_await waiting->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    if (m_waiting == waiting) {
        m_waiting.reset();
        m_waitingState.clear();
    }
    // The page that carried the address to the browser has served its purpose.
    Browser::closePrivatePages();
    timeoutStop.request_stop();
    co_await timeout;

    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return callback;
}

bool DeviceAuth::deliverCallback(const QUrl& url) {
    const Logger log(*m_logSink, QStringLiteral("auth"));
    if (url.scheme().compare(
            QLatin1StringView(callbackScheme.data(), qsizetype(callbackScheme.size())),
            Qt::CaseInsensitive) != 0) {
        log.info(QStringLiteral("sign-in: ignored a callback of another scheme"));
        return false;
    }
    if (!m_waiting || m_waiting->isSettled()) {
        log.info(QStringLiteral("sign-in: ignored a callback; no sign-in is waiting for one"));
        return false;
    }
    // Another program may have started the copy that brought this callback, with a code of its
    // own choosing: only the state this sign-in sent tells the site's answer apart.
    if (const std::optional<QString> state = callbackState(url);
        state && !sameSecret(*state, m_waitingState)) {
        log.notice(QStringLiteral("sign-in: ignored a callback whose state is not this sign-in's; "
                                  "still waiting"));
        return false;
    }
    if (!m_waiting->succeed(url)) {
        log.info(QStringLiteral("sign-in: ignored a callback; no sign-in is waiting for one"));
        return false;
    }
    return true;
}

bool DeviceAuth::cancelSignIn() {
    return m_waiting && m_waiting->fail(AuthError("Sign-in was cancelled."));
}

bool DeviceAuth::isWaitingForCallback() const {
    return m_waiting && !m_waiting->isSettled();
}

} // namespace vuvo
