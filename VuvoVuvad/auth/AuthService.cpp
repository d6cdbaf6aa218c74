#include "VuvoVuvad/auth/AuthService.h"

#include "VuvoVuvad/auth/Profile.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/platform/DurableDefaults.h"
#include "VuvoVuvad/platform/SecretStore.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "core/account/SignInFailure.h"
#include "core/support/CancellationError.h"

#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <coroutine>
#include <exception>
#include <utility>
#include <vector>

namespace vuvo {

// One refresh of the ID token, awaited by every caller that asked for a token while it ran.
struct AuthService::Refresh {
    std::stop_source stop;
    bool finished = false;
    std::optional<QString> token;
    std::vector<std::coroutine_handle<>> waiters;

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<Refresh> refresh)
            : m_refresh(std::move(refresh)) {}
        bool await_ready() const noexcept { return m_refresh->finished; }
        void await_suspend(std::coroutine_handle<> waiter) { m_refresh->waiters.push_back(waiter); }
        std::optional<QString> await_resume() const { return m_refresh->token; }

    private:
        std::shared_ptr<Refresh> m_refresh;
    };

    // Settles the refresh and resumes its waiters in the order they arrived.
    void finish(std::optional<QString> result) {
        token = std::move(result);
        finished = true;
        for (const std::coroutine_handle<> waiter : std::exchange(waiters, {})) {
            waiter.resume();
        }
    }
};

// Two coroutine pitfalls of this tool chain, avoided throughout this file:
// - GCC 12 destroys an argument built with braces (`f(Session{...})`) twice when the call sits in
//   a co_await expression, so calls with arguments are started in a statement of their own and
//   their task awaited in the next: `Task t = f(arguments); co_await t;`.
// - QCoro's `co_return x;` moves from x when x is a non-const lvalue, also a member; members are
//   returned as copies: `co_return std::optional(m_member);`.

namespace {

// The sign-in exchange carries no Authorization header.
QCoro::Task<std::optional<QString>> noToken() {
    co_return std::nullopt;
}

// Obtains a fresh ID token with the stored refresh token. `self` may go away at every suspension;
// the session store, the identity client (a copy) and the stop token do not.
QCoro::Task<std::optional<FirebaseIdentity::Tokens>>
refreshedTokens(QPointer<AuthService> self, std::shared_ptr<SessionStore> sessions,
                FirebaseIdentity identity, Logger log, std::stop_token stop) {
    const std::optional<Session> stored = co_await sessions->load();
    if (!self || stop.stop_requested() || !stored || !stored->isUsable()) {
        co_return std::nullopt;
    }

    std::optional<FirebaseIdentity::Tokens> tokens;
    try {
        QCoro::Task<FirebaseIdentity::Tokens> refreshing =
            identity.refresh(stored->refreshToken, stop);
        tokens = co_await refreshing;
    } catch (const tern::CancellationError&) {
        co_return std::nullopt;
    } catch (const FirebaseIdentity::IdentityError& error) {
        if (!self || stop.stop_requested()) {
            co_return std::nullopt;
        }
        if (error.isRevocation()) {
            log.info(QStringLiteral("session revoked by server; signing out"));
            self->signOut();
            co_return std::nullopt;
        }
        log.info(QStringLiteral("token refresh failed transiently; staying signed in: ") +
                 QString::fromStdString(error.description()));
        co_return std::nullopt;
    } catch (...) {
        if (self && !stop.stop_requested()) {
            log.info(QStringLiteral("token refresh failed transiently; staying signed in: ") +
                     describe(std::current_exception()));
        }
        co_return std::nullopt;
    }

    // Every answer carries a refresh token, which replaces the stored one; the account fields
    // stay as they are.
    const std::optional<Session> latest = co_await sessions->load();
    if (!self || stop.stop_requested()) {
        co_return std::nullopt;
    }
    Session session = latest.value_or(Session{});
    session.refreshToken = tokens->refreshToken;
    QCoro::Task<void> saving = sessions->save(std::move(session));
    co_await saving;
    if (stop.stop_requested()) {
        co_return std::nullopt;
    }
    co_return tokens;
}

} // namespace

AuthService::AuthService(SecretStore& keychain, DurableDefaults& settings,
                         QNetworkAccessManager* network, Clock& clock, LogSink& logSink,
                         Options options, QObject* parent)
    : AuthService(keychain, &settings, network, clock, logSink, std::move(options), parent) {}

AuthService::AuthService(SecretStore& keychain, QNetworkAccessManager* network, Clock& clock,
                         LogSink& logSink, Options options, QObject* parent)
    : AuthService(keychain, nullptr, network, clock, logSink, std::move(options), parent) {}

AuthService::AuthService(SecretStore& keychain, DurableDefaults* settings,
                         QNetworkAccessManager* network, Clock& clock, LogSink& logSink,
                         Options options, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_network(network)
    , m_clock(&clock)
    , m_log(logSink, QStringLiteral("auth"))
    , m_apiBaseURL(options.apiBaseURL.isEmpty() ? Configuration::apiBaseURL()
                                                : std::move(options.apiBaseURL))
    , m_webBaseURL(options.webBaseURL.isEmpty() ? Configuration::webBaseURL()
                                                : std::move(options.webBaseURL))
    , m_openAccountPage(options.openAccountPage ? std::move(options.openAccountPage)
                                                : URLOpener(&DeviceAuth::openInDefaultBrowser))
    , m_sessions(std::make_shared<SessionStore>(keychain, settings, m_log))
    , m_deviceAuth(clock, logSink,
                   DeviceAuth::Options{std::move(options.openBrowser), m_webBaseURL})
    , m_identity(network, clock, std::move(options.identityEndpoints)) {
    if (m_settings) {
        if (const std::optional<std::string> previous = m_settings->string(previousAccountKey)) {
            m_previousAccount = QString::fromStdString(*previous);
        }
    }
    readStoredSession(QPointer<AuthService>(this), m_sessions);
}

AuthService::AuthService(SecretStore& keychain, QNetworkAccessManager* network, Clock& clock,
                         LogSink& logSink, QObject* parent)
    : AuthService(keychain, network, clock, logSink, Options{}, parent) {}

AuthService::~AuthService() {
    // A refresh still running ends with no token and stores nothing.
    if (m_refreshInFlight) {
        m_refreshInFlight->stop.request_stop();
    }
}

QCoro::Task<void> AuthService::readStoredSession(QPointer<AuthService> self,
                                                 std::shared_ptr<SessionStore> sessions) {
    const std::uint64_t changes = self->m_accountChanges;
    std::optional<Session> session;
    if (sessions->isSignedOut()) {
        // The user signed out in an earlier run; whatever the keychain still holds is deleted
        // again, and nothing is restored.
        QCoro::Task<void> deletion = clearStoredSession(sessions);
        QCoro::Task<void> reporting = reportDeletion(self, std::move(deletion), changes);
        co_await reporting;
    } else {
        session = co_await sessions->load();
    }
    if (!self) {
        co_return;
    }
    // A sign-in or sign-out while the keychain was being read has the last word.
    if (session && changes == self->m_accountChanges) {
        self->m_accountUid = session->uid;
        // A session signed in before the account was remembered (an older version) makes its
        // account the one to compare the next sign-in with; a restart itself tells no change.
        if (session->uid && session->isUsable() && !self->m_previousAccount) {
            self->rememberAccount(*session->uid, false);
        }
        self->setAccountEmail(session->email);
        self->setAccountHandle(session->handle);
        self->setSignedIn(session->isUsable());
    }
    self->m_hasReadStoredSession = true;
    Q_EMIT self->storedSessionRead();
}

QCoro::Task<void> AuthService::waitForStoredSession() {
    if (!m_hasReadStoredSession) {
        co_await qCoro(this, &AuthService::storedSessionRead);
    }
}

QCoro::Task<void> AuthService::signIn() {
    if (m_isSigningIn) {
        co_return;
    }
    setSigningIn(true);
    setLastError(std::nullopt);
    setNeedsAccount(false);
    m_log.info(QStringLiteral("sign-in: opening browser"));

    std::optional<FirebaseIdentity::Tokens> tokens;
    std::exception_ptr failure;
    try {
        const APIClient api(m_network, m_apiBaseURL, &noToken, requestTimeout);
        QCoro::Task<QString> authorizing = m_deviceAuth.authorize(api);
        const QString customToken = co_await authorizing;
        m_log.info(QStringLiteral("sign-in: got custom token, exchanging for an ID token"));
        QCoro::Task<FirebaseIdentity::Tokens> exchanging = m_identity.signIn(customToken);
        tokens = co_await exchanging;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        reportSignInFailure(failure);
        setSigningIn(false);
        co_return;
    }

    ++m_accountChanges;
    // A refresh of an earlier session must not store its refresh token over the new one.
    if (m_refreshInFlight) {
        m_refreshInFlight->stop.request_stop();
        m_refreshInFlight.reset();
    }
    QCoro::Task<void> saving = m_sessions->save(Session{tokens->refreshToken, {}, {}, {}});
    co_await saving;
    m_idToken = tokens->idToken;
    m_idTokenExpiry = tokens->monotonicExpiresAt;
    m_accountUid.reset();
    setSignedIn(true);
    m_log.info(QStringLiteral("sign-in: succeeded"));

    co_await loadProfile();
    setSigningIn(false);
}

void AuthService::reportSignInFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AuthError& failure) {
        if (failure.failure() &&
            failure.failure()->kind() == tern::SignInFailure::Kind::noAccount) {
            setNeedsAccount(true);
            setLastError(QString::fromStdString(failure.message()));
            m_log.notice(
                QStringLiteral("sign-in: no account for that identity; opening the website"));
            openAccountPage();
            return;
        }
    } catch (...) {
    }
    const QString text = describe(error);
    setLastError(text);
    m_log.error(QStringLiteral("sign-in FAILED: ") + text);
}

QCoro::Task<void> AuthService::loadProfile() {
    const std::uint64_t changes = m_accountChanges;
    const APIClient api(m_network, m_apiBaseURL, tokenProvider(), requestTimeout,
                        sessionExpiredHandler());
    std::optional<Profile> profile;
    try {
        QCoro::Task<Profile> request =
            api.send(QStringLiteral("/api/v1/profile"), QStringLiteral("GET"), std::nullopt,
                     &Profile::fromJSON);
        profile = co_await request;
    } catch (...) {
        // The user stays signed in without email and handle until the next sign-in.
        co_return;
    }
    if (changes != m_accountChanges) {
        co_return;
    }

    const std::optional<Session> stored = co_await m_sessions->load();
    if (changes != m_accountChanges) {
        co_return;
    }
    Session session = stored.value_or(Session{});
    const bool hasHandle = profile->handle && !profile->handle->isEmpty();
    if (profile->email) {
        session.email = profile->email;
    }
    if (hasHandle) {
        session.handle = profile->handle;
    }
    if (profile->uid) {
        session.uid = profile->uid;
    }
    QCoro::Task<void> saving = m_sessions->save(std::move(session));
    co_await saving;
    if (changes != m_accountChanges) {
        co_return;
    }

    bool anotherAccount = false;
    if (profile->uid) {
        m_accountUid = profile->uid;
        anotherAccount = rememberAccount(*profile->uid, true);
    }
    // What was shown of another account goes, also where this profile has nothing in its place.
    if (profile->email || anotherAccount) {
        setAccountEmail(profile->email);
    }
    if (hasHandle || anotherAccount) {
        setAccountHandle(hasHandle ? profile->handle : std::nullopt);
    }
}

QString AuthService::accountDigest(const QString& uid) {
    return QString::fromLatin1(
        QCryptographicHash::hash(uid.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool AuthService::rememberAccount(const QString& uid, bool tellAChange) {
    const QString digest = accountDigest(uid);
    if (m_previousAccount == digest) {
        return false;
    }
    const bool changed = m_previousAccount.has_value();
    m_previousAccount = digest;
    if (m_settings) {
        m_settings->setString(previousAccountKey, digest.toStdString());
    }
    if (changed && tellAChange) {
        setAccountChangeNotice(accountChangeNoticeText());
        // Which accounts they are stays out of the log.
        m_log.notice(QStringLiteral("sign-in: this is a different account than the one signed in "
                                    "before; messages from now on go to this account"));
    }
    return changed;
}

const QString& AuthService::accountChangeNoticeText() {
    static const QString text =
        QStringLiteral("You signed in to a different account than before. Messages from now on go "
                       "to this account.");
    return text;
}

void AuthService::dismissAccountChangeNotice() {
    setAccountChangeNotice(std::nullopt);
}

bool AuthService::cancelSignIn() {
    return m_deviceAuth.cancelSignIn();
}

bool AuthService::deliverCallback(const QUrl& callback) {
    return m_deviceAuth.deliverCallback(callback);
}

bool AuthService::isWaitingForCallback() const {
    return m_deviceAuth.isWaitingForCallback();
}

QCoro::Task<std::optional<QString>> AuthService::currentToken() {
    if (m_idToken && m_idTokenExpiry && *m_idTokenExpiry - m_clock->now() > tokenRefreshMargin) {
        co_return std::optional<QString>(m_idToken);
    }
    std::shared_ptr<Refresh> refresh = m_refreshInFlight;
    if (!refresh) {
        refresh = std::make_shared<Refresh>();
        m_refreshInFlight = refresh;
        // Runs on its own; it settles `refresh` when done, possibly before this await.
        runRefresh(QPointer<AuthService>(this), refresh);
    }
    Refresh::Awaiter result(std::move(refresh));
    co_return co_await result;
}

QCoro::Task<void> AuthService::runRefresh(QPointer<AuthService> self,
                                          std::shared_ptr<Refresh> refresh) {
    std::optional<FirebaseIdentity::Tokens> tokens;
    if (self) {
        QCoro::Task<std::optional<FirebaseIdentity::Tokens>> refreshing = refreshedTokens(
            self, self->m_sessions, self->m_identity, self->m_log, refresh->stop.get_token());
        tokens = co_await refreshing;
    }
    if (self) {
        self->finishRefresh(refresh, std::move(tokens));
    } else {
        refresh->finish(std::nullopt);
    }
}

void AuthService::finishRefresh(const std::shared_ptr<Refresh>& refresh,
                                std::optional<FirebaseIdentity::Tokens> tokens) {
    // A refresh that was stopped (sign-out, a new sign-in) is no longer the one in flight; it
    // leaves the token cache alone and hands out nothing.
    if (m_refreshInFlight != refresh) {
        refresh->finish(std::nullopt);
        return;
    }
    m_refreshInFlight.reset();
    if (!tokens) {
        refresh->finish(std::nullopt);
        return;
    }
    m_idToken = tokens->idToken;
    m_idTokenExpiry = tokens->monotonicExpiresAt;
    refresh->finish(tokens->idToken);
}

QCoro::Task<void> AuthService::signOut() {
    ++m_accountChanges;
    // Queued before anything else can happen, so that a session saved after this sign-out is not
    // deleted by it.
    QCoro::Task<void> deletion = clearStoredSession(m_sessions);
    m_idToken.reset();
    m_idTokenExpiry.reset();
    if (m_refreshInFlight) {
        m_refreshInFlight->stop.request_stop();
        m_refreshInFlight.reset();
    }
    m_accountUid.reset();
    setSignedIn(false);
    setAccountEmail(std::nullopt);
    setAccountHandle(std::nullopt);
    setNeedsAccount(false);
    setLastError(std::nullopt);
    setAccountChangeNotice(std::nullopt);
    // Reported after the reset above, also when the deletion has already failed.
    return reportDeletion(QPointer<AuthService>(this), std::move(deletion), m_accountChanges);
}

QCoro::Task<void> AuthService::clearStoredSession(std::shared_ptr<SessionStore> sessions) {
    co_await sessions->clear();
}

QCoro::Task<void> AuthService::reportDeletion(QPointer<AuthService> self,
                                              QCoro::Task<void> deletion,
                                              std::uint64_t accountChanges) {
    std::exception_ptr failure;
    try {
        co_await deletion;
    } catch (...) {
        failure = std::current_exception();
    }
    // A sign-in since then has stored a session of its own; the old one no longer matters.
    if (failure && self && accountChanges == self->m_accountChanges) {
        self->reportDeletionFailure(failure);
    }
}

const QString& AuthService::signOutFailedMessage() {
    static const QString message = QStringLiteral(
        "Signed out, but the session could not be deleted from the keychain. It will not be used "
        "again, and the next start tries to delete it once more.");
    return message;
}

void AuthService::reportDeletionFailure(const std::exception_ptr& error) {
    setLastError(signOutFailedMessage());
    m_log.error(QStringLiteral(
                    "sign-out: the session could not be deleted from the keychain and will not be "
                    "restored: ") +
                describe(error));
}

bool AuthService::openAccountPage() {
    return m_openAccountPage(QUrl(m_webBaseURL));
}

QCoro::Task<std::optional<QString>> AuthService::tokenOf(QPointer<AuthService> service) {
    if (!service) {
        co_return std::nullopt;
    }
    co_return co_await service->currentToken();
}

QCoro::Task<void> AuthService::signOutOf(QPointer<AuthService> service) {
    if (service) {
        service->signOut();
    }
    co_return;
}

APIClient::TokenProvider AuthService::tokenProvider() const {
    const QPointer<AuthService> service(const_cast<AuthService*>(this));
    return [service] { return tokenOf(service); };
}

APIClient::SessionExpiredHandler AuthService::sessionExpiredHandler() const {
    const QPointer<AuthService> service(const_cast<AuthService*>(this));
    return [service] { return signOutOf(service); };
}

void AuthService::setSignedIn(bool value) {
    if (m_isSignedIn != value) {
        m_isSignedIn = value;
        Q_EMIT isSignedInChanged(value);
    }
}

void AuthService::setAccountEmail(std::optional<QString> value) {
    if (m_accountEmail != value) {
        m_accountEmail = std::move(value);
        Q_EMIT accountEmailChanged();
    }
}

void AuthService::setAccountHandle(std::optional<QString> value) {
    if (m_accountHandle != value) {
        m_accountHandle = std::move(value);
        Q_EMIT accountHandleChanged();
    }
}

void AuthService::setSigningIn(bool value) {
    if (m_isSigningIn != value) {
        m_isSigningIn = value;
        Q_EMIT isSigningInChanged(value);
    }
}

void AuthService::setLastError(std::optional<QString> value) {
    if (m_lastError != value) {
        m_lastError = std::move(value);
        Q_EMIT lastErrorChanged();
    }
}

void AuthService::setAccountChangeNotice(std::optional<QString> value) {
    if (m_accountChangeNotice != value) {
        m_accountChangeNotice = std::move(value);
        Q_EMIT accountChangeNoticeChanged();
    }
}

void AuthService::setNeedsAccount(bool value) {
    if (m_needsAccount != value) {
        m_needsAccount = value;
        Q_EMIT needsAccountChanged(value);
    }
}

} // namespace vuvo
