#pragma once

#include "VuvoVuvad/auth/AuthError.h"
#include "VuvoVuvad/auth/ResumeOnce.h"
#include "VuvoVuvad/backend/APIClient.h"

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vuvo {

class Clock;
class LogSink;

// The body of the code exchange: {"code", "codeVerifier"}.
struct TokenRequest {
    std::string code;
    std::string codeVerifier;

    nlohmann::ordered_json toJSON() const;
    bool operator==(const TokenRequest&) const = default;
};

// The exchange's answer: "customToken" and "uid", both required strings.
struct TokenResponse {
    std::string customToken;
    std::string uid;

    // Throws tern::DecodingError when a key is missing or not a string.
    static TokenResponse fromJSON(const nlohmann::json& json);
    bool operator==(const TokenResponse&) const = default;
};

// Browser sign-in in the manner of PKCE (S256): a fresh secret verifier per sign-in, only its
// SHA-256 challenge goes to the web site's "/link" page in the user's browser, the site redirects
// to vuvovuvad://callback?code=..., and code plus verifier are exchanged at the backend for a
// custom token. The callback URL reaches this process through the single-instance socket (a second
// copy started by the browser hands it over) and is passed in with deliverCallback().
//
// Any local program can start that second copy, so a callback proves nothing by itself: each
// sign-in also sends a random "state" that the site echoes, and a callback with another state is
// ignored while the sign-in goes on waiting. The default browser opener keeps the page's address
// (challenge and state) off every command line (Browser::openPrivately).
//
// One instance for the life of the process, used on the main thread; it must outlive every
// authorize() it starts. One sign-in at a time.
class DeviceAuth {
public:
    // Shows the sign-in page; false when it could not be shown. The default opens the user's
    // default browser without the address on its command line; what it leaves for the browser is
    // removed when the sign-in ends.
    using BrowserOpener = std::function<bool(const QUrl& url)>;

    struct Options {
        BrowserOpener openBrowser;
        // Scheme and host of the web site; empty means Configuration::webBaseURL().
        QString webBaseURL;
    };

    // A sign-in that has had no callback for this long (on the injected clock) ends with
    // "Sign-in ended without a response.".
    static constexpr std::chrono::minutes responseTimeout{10};
    static constexpr std::string_view callbackScheme = "vuvovuvad";
    static constexpr std::string_view tokenPath = "/api/v1/auth/device/token";

    DeviceAuth(Clock& clock, LogSink& logSink, Options options = {});
    ~DeviceAuth();

    DeviceAuth(const DeviceAuth&) = delete;
    DeviceAuth& operator=(const DeviceAuth&) = delete;

    // Runs one sign-in and returns the custom token. `api` is the client of the exchange (the
    // backend base URL, no token provider: the exchange carries no Authorization header). Throws
    // AuthError for the sign-in's own failures, the exchange's APIError / TransportError
    // unchanged, and tern::CancellationError when `stop` is requested.
    QCoro::Task<QString> authorize(APIClient api, std::stop_token stop = {});

    // Gives a callback URL to the sign-in waiting for one. False (and the URL is dropped) when no
    // sign-in is waiting, the waiting one has already had its outcome, or the URL carries a
    // "state" other than the waiting sign-in's (logged without its values; the sign-in keeps
    // waiting). A callback without "state", from a site that does not echo it, is taken.
    bool deliverCallback(const QUrl& url);

    // Ends the waiting sign-in with "Sign-in was cancelled."; false when none was waiting.
    bool cancelSignIn();

    // A sign-in has opened the browser and waits for its callback.
    bool isWaitingForCallback() const;

    // The pieces of a sign-in, public for tests.

    // 32 random bytes (OpenSSL RAND_bytes), base64url without padding: 43 characters. Throws
    // AuthError when the random generator fails.
    static QString makeVerifier();
    // base64url without padding of SHA-256 over the verifier's UTF-8 bytes: 43 characters.
    static QString challenge(const QString& verifier);
    // 16 random bytes, base64url without padding: 22 characters. Throws AuthError when the random
    // generator fails.
    static QString makeState();
    // webBaseURL + "/link?challenge=...&client=mac&v=...&state=..."; throws AuthError "Could not
    // build the sign-in URL." when that does not form a valid URL.
    static QUrl signInURL(const QString& webBaseURL, const QString& challenge,
                          const QString& version, const QString& state);
    // The value of the first "state" item of a callback URL: empty for an item without a value,
    // none without such an item.
    static std::optional<QString> callbackState(const QUrl& callback);
    // The "code" of a callback URL, or AuthError with the message its query calls for.
    static QString authorizationCode(const QUrl& callback);
    // The production opener.
    static bool openInDefaultBrowser(const QUrl& url);

private:
    QCoro::Task<QUrl> present(QUrl url, QString state, std::stop_token stop);

    Clock* m_clock;
    LogSink* m_logSink;
    Options m_options;
    // The outcome slot of the sign-in that is waiting for its callback; null otherwise.
    std::shared_ptr<ResumeOnce> m_waiting;
    // The state the waiting sign-in sent with its page.
    QString m_waitingState;
};

} // namespace vuvo
