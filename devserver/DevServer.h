#pragma once

#include "devserver/UpdateFeedServer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vuvo::devserver {

// The reference backend: the six /api/v1/ endpoints over HTTPS on loopback, with accounts,
// bearer tokens, a card wall, device sign-in codes, a SQLite record store, fault injection and an
// inspection log. The application's tests and the demo run against it. Every member function is
// thread-safe; the server answers on threads of its own.
//
// It also serves the web site's sign-in page, GET /link, which redirects to the agent's
// vuvovuvad://callback (see LinkMode), and stands in for the identity provider's two REST calls
// on the same host: POST /v1/accounts:signInWithCustomToken?key=K ({"token"} -> "idToken",
// "refreshToken", "expiresIn") and POST /v1/token?key=K (form grant_type=refresh_token&
// refresh_token=R -> "id_token", "refresh_token", "expires_in"), also under the emulator layout's
// /identitytoolkit.googleapis.com/v1/... and /securetoken.googleapis.com/v1/token. The ID tokens
// are bearer tokens of this server that expire; errors have the provider's
// {"error": {"code", "message", "errors", "status"}} shape (a revoked session refreshes with
// TOKEN_EXPIRED, a disabled account with USER_DISABLED).
class DevServer {
public:
    struct Options {
        std::string host = "127.0.0.1";
        // 0 picks any free port; port() tells which one after start().
        std::uint16_t port = 0;
        // Holds the SQLite store and the generated certificate files. Empty: a fresh temporary
        // directory, removed again when the server is destroyed.
        std::filesystem::path dataDirectory;
        // A PEM certificate (chain) and its key. Without them a CA and a server certificate for
        // 127.0.0.1, ::1 and localhost are generated at start().
        std::optional<std::filesystem::path> certificateFile;
        std::optional<std::filesystem::path> keyFile;
        // Bearer token of the /control/ endpoints. Empty: every /control/ request is refused.
        std::string controlToken;
        // Receives one line per answered request (method, path without query, status,
        // milliseconds) and one per internal failure; never tokens, handles or message text.
        // Called on server threads.
        std::function<void(const std::string&)> logLine;
        // How long the ID tokens of the identity stand-in live ("expiresIn"); the endpoints refuse
        // an expired one with 401 "token_expired". issueToken() tokens do not expire.
        std::chrono::seconds idTokenLifetime{3600};
        // How long a device sign-in code may wait for its exchange.
        std::chrono::seconds deviceCodeLifetime{300};
        // Also serve the identity stand-in in the emulator layout over plain HTTP on 127.0.0.1 at
        // this port (0: any free port; emulatorPort() tells which), the way the provider's own
        // emulator is reached. Only the two identity paths answer there.
        std::optional<std::uint16_t> emulatorPort;
    };

    // What GET /api/v1/profile reports besides the card wall; absent fields are left out.
    struct ProfileFields {
        std::optional<std::string> uid;
        std::optional<std::string> email;
        std::optional<std::string> handle;
    };

    // What GET /api/v1/billing/cap-state reports; absent fields are left out.
    struct CapState {
        std::optional<bool> cardOnFile;
        std::optional<bool> cardRequired;
        std::optional<std::int64_t> tokensRemaining;
        std::optional<std::int64_t> includedTokens;
    };

    // A canned answer for the next requests to one path, given instead of the real one:
    // Fault{.status = 503} answers 503 with an empty body; Fault{.delay = 2s} answers normally
    // after two seconds. The request itself is still logged by received().
    struct Fault {
        // 0: no canned answer, the endpoint answers as usual (after the delay).
        int status = 0;
        std::string body;
        // Sent as Content-Type, also with an empty body; empty sends none.
        std::string contentType = "application/json";
        // Waited before answering; stop() cuts the wait short.
        std::chrono::milliseconds delay{0};
        // Sends the status line (200 when status is 0) and headers with the Content-Length of the
        // whole body (a filler body when none is given) but only the first half of it, then drops
        // the connection.
        bool closeMidAnswer = false;
        // Only a request whose body has at least this many bytes gets the fault; a smaller one is
        // answered as usual and leaves the fault queued. With a large count: a body limit such as
        // a proxy's.
        std::size_t minimumBodyBytes = 0;
    };

    struct ReceivedRequest {
        std::string method;
        std::string path;  // without the query
        std::string query; // without the '?', possibly empty
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // The first header of that name, compared case-insensitively.
        std::optional<std::string> header(std::string_view name) const;
    };

    explicit DevServer(Options options);
    ~DevServer(); // stops the server

    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Prepares the certificate and the store, binds and returns once the server accepts
    // connections. Throws tern::Error (a std::exception) with a finished sentence when it
    // cannot. A server is started once.
    void start();
    // Stops accepting, cuts open connections (also idle keep-alive ones) and ends the server
    // threads; a delayed answer still waiting is abandoned. Safe to call twice.
    void stop();

    std::uint16_t port() const;
    std::string baseURL() const;     // "https://127.0.0.1:PORT" (the host of the options)
    std::string hostAndPort() const; // "127.0.0.1:PORT", an IPv6 host in brackets
    // The plain-HTTP emulator listener: its port (0 when it is not served) and "127.0.0.1:PORT",
    // the value FIREBASE_AUTH_EMULATOR_HOST takes.
    std::uint16_t emulatorPort() const;
    std::string emulatorHostAndPort() const;
    const std::filesystem::path& dataDirectory() const;
    // The PEM file a client must trust (through SSL_CERT_FILE or its own CA setting): the
    // generated CA, or the given certificate file. Empty before start().
    std::filesystem::path caCertificateFile() const;

    // Accounts come into being when first named. A new account has the profile uid
    // "uid-<account>" and no email, handle, card wall, known handles or cap figures.
    static constexpr const char* defaultAccount = "default";

    // How the web site's sign-in page, GET /link?challenge=C&client=mac&v=V&state=S, answers:
    // always a 302 redirect to vuvovuvad://callback, with a query that depends on the mode. The
    // request's state, when it has one, ends the query as "&state=S" (unless echoState is off, as
    // for a site that does not know it yet), except in noQuery and rawQuery.
    struct LinkMode {
        enum class Kind {
            // The development default: the visitor is signed in as `account`; a one-time code
            // registered with the request's challenge comes back as ?code=CODE (400 without a
            // challenge).
            signIn,
            // ?error=no_account
            noAccount,
            // ?error=<text>, percent-encoded
            error,
            // ?error=<text>&code=CODE with a valid code: the error must win
            errorAndCode,
            // ?code= (empty)
            emptyCode,
            // no query at all
            noQuery,
            // ?<text> exactly as given (text empty: a bare "?")
            rawQuery,
        };
        Kind kind = Kind::signIn;
        std::string account = defaultAccount;
        std::string text;
        bool echoState = true;
    };

    // A fresh bearer token for the account.
    std::string issueToken(const std::string& account = defaultAccount);
    // Every token issued so far for the account now gets 401 "session_expired"; tokens issued
    // afterwards work.
    void revokeSessions(const std::string& account = defaultAccount);
    // Raw handles (phone numbers, email addresses); the digest answers their match keys. Ingest
    // compares participants' match keys with them: "unknownCounterparty" counts the batch's
    // records with no known participant, "activitiesWritten" the newly stored records with one,
    // "contactsTouched" the distinct known handles among those.
    void setKnownHandles(const std::string& account, std::vector<std::string> handles);
    void setProfile(const std::string& account, ProfileFields profile);
    // While walled, ingest and handle-digest answer 403 with the error "card_required: <reason>"
    // (just "card_required:" without a reason) and the code "card_required", and the profile
    // carries "cardWall" with the reason and start that are set.
    void setCardWall(const std::string& account, std::optional<std::string> reason,
                     std::optional<std::int64_t> sinceMs);
    void clearCardWall(const std::string& account);
    void setCapState(const std::string& account, CapState state);

    // A one-time code that POST /api/v1/auth/device/token exchanges, together with the verifier
    // whose SHA-256 (unpadded base64url) is codeChallenge, for a custom token of the account.
    // Any exchange attempt uses the code up, also one with a wrong verifier.
    std::string registerDeviceCode(const std::string& account, const std::string& codeChallenge);
    // The account a custom token handed out by the device-token exchange belongs to. Custom tokens
    // are unsigned JWTs (alg "none") with the "uid" claim, the form the provider's emulator takes.
    std::optional<std::string> accountForCustomToken(const std::string& customToken) const;

    void setLinkMode(LinkMode mode);
    LinkMode linkMode() const;

    // A disabled account's sign-in and refresh answer USER_DISABLED, as the provider does.
    void setAccountDisabled(const std::string& account, bool disabled);
    // Every live ID token the identity stand-in issued for the account expires now.
    void expireIdTokens(const std::string& account = defaultAccount);

    // The next `count` requests to `path` (exact, without query) get `fault`; faults queued for
    // the same path are used in order.
    void injectFaults(const std::string& path, Fault fault, int count = 1);
    void clearFaults();

    // Requests as they arrived (also refused and faulted ones; never /control/ ones), oldest
    // first; the latest 10000 are kept.
    std::vector<ReceivedRequest> received(const std::string& path) const;
    std::vector<ReceivedRequest> received() const;
    void clearReceived();

    // Stored records in the order they were first accepted, as JSON objects.
    std::vector<nlohmann::json> storedRecords(const std::string& account = defaultAccount) const;
    std::vector<std::string> diagnosticLines(const std::string& account = defaultAccount) const;

    // What the ingest endpoint took in for an account, over the server's life: the batches it
    // stored (refused and faulted ones are not counted), the records in them, and how many of
    // those it already held (sent again).
    struct IngestCounts {
        std::int64_t batches = 0;
        std::int64_t records = 0;
        std::int64_t alreadyHeld = 0;
    };
    IngestCounts ingestCounts(const std::string& account = defaultAccount) const;
    // The refresh tokens the identity stand-in handed out for the account, oldest first, so that
    // a test can look for them where no secret should be.
    std::vector<std::string> refreshTokens(const std::string& account = defaultAccount) const;

    // The update feed under /updates/ (feed.json, its .minisig and the packages), signed with a
    // test key made at construction; empty until releases are set.
    UpdateFeedServer& updates();
    // baseURL() + "/updates/feed.json": SUFeedURL for a build that checks this server.
    std::string updateFeedURL() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace vuvo::devserver
