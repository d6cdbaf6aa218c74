#pragma once

#include "VuvoVuvad/runtime/Clock.h"
#include "core/support/Date.h"
#include "core/support/Error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringView>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

class QNetworkAccessManager;

namespace vuvo {

class Logger;

// The identity provider's two REST calls: a custom token from the backend becomes an ID token
// (the bearer token of backend requests) and a refresh token, and a refresh token becomes fresh
// ones. The provider has its own envelope and error shape, so this does not go through APIClient.
//
// A plain value holding no state between calls; copy it freely. The network manager and the clock
// must outlive every call. Calls run on the main thread.
class FirebaseIdentity {
public:
    struct Tokens {
        QString idToken;
        // Every answer carries one; it replaces the stored one.
        QString refreshToken;
        // Wall-clock time the answer was read plus the provider's lifetime.
        tern::Date expiresAt;
        // The same moment on the clock's monotonic scale (Clock::now()), which wall-clock changes
        // do not move.
        Clock::Duration monotonicExpiresAt{};
        bool operator==(const Tokens&) const = default;
    };

    // The provider answered with a status outside 200-299. The message is the provider's own error
    // code text ("TOKEN_EXPIRED", ...) when it sent one, "HTTP <status>" otherwise.
    class IdentityError : public tern::Error {
    public:
        IdentityError(std::string message, std::optional<int> status);

        const std::string& message() const noexcept { return description(); }
        // The HTTP status (this client always sets it; 0 for an answer that was not HTTP).
        std::optional<int> status() const noexcept { return m_status; }

        // The eight provider messages that mean the session is gone for good, compared exactly:
        // TOKEN_EXPIRED, USER_DISABLED, USER_NOT_FOUND, INVALID_REFRESH_TOKEN, INVALID_GRANT,
        // MISSING_REFRESH_TOKEN, CREDENTIAL_TOO_OLD_LOGIN_AGAIN, TOKEN_REVOKED.
        static const std::set<std::string, std::less<>>& revocationReasons();
        // message() is one of revocationReasons().
        bool isRevocation() const;

    private:
        std::optional<int> m_status;
    };

    // Where the two calls go: accountsBaseURL + "/v1/accounts:signInWithCustomToken?key=..." and
    // tokenBaseURL + "/v1/token?key=...".
    struct Endpoints {
        QString accountsBaseURL;
        QString tokenBaseURL;

        // https://identitytoolkit.googleapis.com and https://securetoken.googleapis.com.
        static Endpoints production();
        // The provider's local emulator at "host:port", in the layout its official client
        // libraries use: http://host:port/identitytoolkit.googleapis.com and
        // http://host:port/securetoken.googleapis.com. Nothing unless the host is loopback
        // (localhost, 127.0.0.0/8, [::1]): tokens never travel in clear over a network.
        static std::optional<Endpoints> emulator(QStringView hostAndPort);
        // production(), or emulator() of FIREBASE_AUTH_EMULATOR_HOST when that is set; a value
        // emulator() refuses is ignored with one log line.
        static Endpoints fromEnvironment(const Logger& log);

        bool operator==(const Endpoints&) const = default;
    };

    static constexpr std::chrono::seconds defaultLifetime{3600};
    static constexpr std::chrono::seconds requestTimeout{60};
    // The largest answer body read: the provider answers with two tokens and a lifetime, or an
    // error object, a few kilobytes at most. A longer one fails with TransportError.
    static constexpr qint64 answerLimit = 1024 * 1024;

    FirebaseIdentity(QNetworkAccessManager* network, Clock& clock, Endpoints endpoints);

    const Endpoints& endpoints() const noexcept { return m_endpoints; }

    // The custom-token sign-in: POST {"token", "returnSecureToken": true} as JSON.
    // Throws IdentityError for a non-2xx answer, TransportError when there was no answer,
    // tern::DecodingError when a 2xx answer lacks "idToken", "refreshToken" or "expiresIn" (or one
    // is not a string), tern::CancellationError when `stop` is requested.
    QCoro::Task<Tokens> signIn(QString customToken, std::stop_token stop = {}) const;

    // The refresh: POST grant_type=refresh_token&refresh_token=... form-encoded; the answer's keys
    // are "id_token", "refresh_token", "expires_in". Throws as signIn() does.
    QCoro::Task<Tokens> refresh(QString refreshToken, std::stop_token stop = {}) const;

    // A lifetime in decimal seconds; defaultLifetime when the text does not read as a number.
    static std::chrono::seconds lifetime(const std::string& text);

    // The two calls, whose answers name their keys differently.
    enum class Call { signIn, refresh };
    // The provider's answer to `call`, as the calls read it: the tokens of a 2xx answer, timed
    // from `clock`; IdentityError for any other status; tern::DecodingError for a 2xx body that is
    // not a JSON object with the three texts.
    static Tokens readAnswer(Call call, int status, const QByteArray& body, const Clock& clock);

private:
    QNetworkAccessManager* m_network;
    Clock* m_clock;
    Endpoints m_endpoints;
};

} // namespace vuvo
