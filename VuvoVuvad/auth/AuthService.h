#pragma once

#include "VuvoVuvad/auth/DeviceAuth.h"
#include "VuvoVuvad/auth/SessionStore.h"
#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/FirebaseIdentity.h"
#include "VuvoVuvad/log/Log.h"
#include "VuvoVuvad/runtime/Clock.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vuvo {

class DurableDefaults;
class SecretStore;

// The one place that knows whether the user is signed in. It runs the sign-in (the browser
// sign-in, then the identity provider, then the profile), keeps the session in the keychain so
// that the agent stays signed in across launches, and hands every backend request a valid ID
// token: the cached one while more than 60 seconds of it remain, otherwise a fresh one from one
// refresh shared by every caller that asks meanwhile. A refresh refused with one of the
// provider's revocation reasons signs the user out; any other failure is passing and keeps the
// session.
//
// The observable properties start false or absent and take the stored session's values once it
// has been read, shortly after construction (storedSessionRead()). Everything runs on the main
// thread. The secret store, the settings store, the network manager, the clock and the log sink
// must outlive the service; the application keeps the service for the life of the process, and it
// must not be destroyed while a sign-in runs.
class AuthService final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY isSignedInChanged)
    Q_PROPERTY(std::optional<QString> accountEmail READ accountEmail NOTIFY accountEmailChanged)
    Q_PROPERTY(std::optional<QString> accountHandle READ accountHandle NOTIFY accountHandleChanged)
    Q_PROPERTY(bool isSigningIn READ isSigningIn NOTIFY isSigningInChanged)
    Q_PROPERTY(std::optional<QString> lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(bool needsAccount READ needsAccount NOTIFY needsAccountChanged)
    Q_PROPERTY(std::optional<QString> accountChangeNotice READ accountChangeNotice NOTIFY
                   accountChangeNoticeChanged)

public:
    using Key = SessionStore::Key;
    // Opens a web page for the user; false when it could not be opened.
    using URLOpener = std::function<bool(const QUrl& url)>;

    // The settings key of what identifies the account signed in last: the SHA-256 of its uid, in
    // hexadecimal (accountDigest()). It outlives sign-outs, so that the next sign-in can tell
    // whether it reached the same account, without the settings file naming the account.
    static constexpr const char* previousAccountKey = "account.previousDigest";

    // A cached ID token with no more than this left is refreshed before it is handed out.
    static constexpr std::chrono::seconds tokenRefreshMargin{60};
    // Seconds the sign-in exchange and the profile request may take.
    static constexpr double requestTimeout = 60;

    struct Options {
        // Scheme and host of the backend and of the web site; empty means
        // Configuration::apiBaseURL() and Configuration::webBaseURL().
        QString apiBaseURL;
        QString webBaseURL;
        FirebaseIdentity::Endpoints identityEndpoints = FirebaseIdentity::Endpoints::production();
        // Shows the browser sign-in page; empty opens the default browser.
        DeviceAuth::BrowserOpener openBrowser;
        // Opens the web site's home page when the identity has no account; empty opens the
        // default browser.
        URLOpener openAccountPage;
    };

    // `settings`, the user defaults, keeps the sign-out mark (SessionStore::Key::signedOut), so
    // that a sign-out holds across launches even when the keychain keeps the session item, and
    // the digest of the account signed in last (previousAccountKey).
    AuthService(SecretStore& keychain, DurableDefaults& settings, QNetworkAccessManager* network,
                Clock& clock, LogSink& logSink, Options options, QObject* parent = nullptr);
    // Without a settings store: a sign-out whose keychain deletion failed holds for this run only,
    // and a change of account is told only between sign-ins of this run.
    AuthService(SecretStore& keychain, QNetworkAccessManager* network, Clock& clock,
                LogSink& logSink, Options options, QObject* parent = nullptr);
    // With the default options (the configured hosts, the production identity provider and the
    // default browser) and no settings store.
    AuthService(SecretStore& keychain, QNetworkAccessManager* network, Clock& clock,
                LogSink& logSink, QObject* parent = nullptr);
    ~AuthService() override;

    bool isSignedIn() const noexcept { return m_isSignedIn; }
    const std::optional<QString>& accountEmail() const noexcept { return m_accountEmail; }
    const std::optional<QString>& accountHandle() const noexcept { return m_accountHandle; }
    bool isSigningIn() const noexcept { return m_isSigningIn; }
    const std::optional<QString>& lastError() const noexcept { return m_lastError; }
    bool needsAccount() const noexcept { return m_needsAccount; }
    // The account's uid as the stored session or the last profile gave it.
    const std::optional<QString>& accountUid() const noexcept { return m_accountUid; }
    // Set when a sign-in reached another account than the one signed in before (in this run or
    // an earlier one): accountChangeNoticeText(). Nothing after the first sign-in ever, nor after
    // one into the same account. It stays until dismissed or the next sign-out, for this run.
    const std::optional<QString>& accountChangeNotice() const noexcept {
        return m_accountChangeNotice;
    }
    void dismissAccountChangeNotice();
    static const QString& accountChangeNoticeText();
    // What previousAccountKey keeps for the account with this uid.
    static QString accountDigest(const QString& uid);

    // The stored session has been read (whatever it held).
    bool hasReadStoredSession() const noexcept { return m_hasReadStoredSession; }
    // Returns once the stored session has been read.
    QCoro::Task<void> waitForStoredSession();

    // Runs one sign-in to its end. Never throws: a failure sets lastError (and needsAccount when
    // the identity has no account, opening the web site). Does nothing while a sign-in runs.
    QCoro::Task<void> signIn();
    // Ends a sign-in that waits for the browser with "Sign-in was cancelled."; false when none
    // was waiting.
    bool cancelSignIn();
    // Hands the browser's vuvovuvad: callback to the waiting sign-in; false when none waits.
    bool deliverCallback(const QUrl& callback);
    // A sign-in has opened the browser and waits for its callback.
    bool isWaitingForCallback() const;

    // A valid ID token, or nothing (signed out, or the refresh failed). Never throws.
    QCoro::Task<std::optional<QString>> currentToken();

    // Signs out at once: forgets the ID token, stops a refresh in flight and resets the
    // properties. The returned task, which callers may drop, finishes once the "session" item and
    // the four legacy items have been deleted from the keychain. It never throws: when the keychain
    // fails to delete them, lastError says so, and the stored session is still never restored (the
    // next start deletes it again).
    QCoro::Task<void> signOut();

    // What lastError says when the keychain kept the session at a sign-out.
    static const QString& signOutFailedMessage();

    // Opens the web site's home page.
    bool openAccountPage();

    // For the API clients of other services: currentToken() and signOut() of this service, held
    // weakly (no token, and nothing to do, once the service is gone).
    APIClient::TokenProvider tokenProvider() const;
    APIClient::SessionExpiredHandler sessionExpiredHandler() const;

    // The keychain failed during this run and the session lives in memory only.
    bool isSessionInMemoryOnly() const noexcept { return m_sessions->isMemoryOnly(); }

Q_SIGNALS:
    void isSignedInChanged(bool isSignedIn);
    void accountEmailChanged();
    void accountHandleChanged();
    void isSigningInChanged(bool isSigningIn);
    void lastErrorChanged();
    void needsAccountChanged(bool needsAccount);
    void accountChangeNoticeChanged();
    void storedSessionRead();

private:
    struct Refresh;

    AuthService(SecretStore& keychain, DurableDefaults* settings, QNetworkAccessManager* network,
                Clock& clock, LogSink& logSink, Options options, QObject* parent);

    static QCoro::Task<void> readStoredSession(QPointer<AuthService> self,
                                               std::shared_ptr<SessionStore> sessions);
    static QCoro::Task<void> runRefresh(QPointer<AuthService> self,
                                        std::shared_ptr<Refresh> refresh);
    static QCoro::Task<void> clearStoredSession(std::shared_ptr<SessionStore> sessions);
    static QCoro::Task<void> reportDeletion(QPointer<AuthService> self, QCoro::Task<void> deletion,
                                            std::uint64_t accountChanges);
    static QCoro::Task<std::optional<QString>> tokenOf(QPointer<AuthService> service);
    static QCoro::Task<void> signOutOf(QPointer<AuthService> service);

    QCoro::Task<void> loadProfile();
    void finishRefresh(const std::shared_ptr<Refresh>& refresh,
                       std::optional<FirebaseIdentity::Tokens> tokens);
    void reportSignInFailure(const std::exception_ptr& error);
    void reportDeletionFailure(const std::exception_ptr& error);
    // Makes the account with this uid the one signed in last; true when another one was
    // remembered. With `tellAChange`, that raises the notice and is said in the log.
    bool rememberAccount(const QString& uid, bool tellAChange);

    void setSignedIn(bool value);
    void setAccountEmail(std::optional<QString> value);
    void setAccountHandle(std::optional<QString> value);
    void setSigningIn(bool value);
    void setLastError(std::optional<QString> value);
    void setNeedsAccount(bool value);
    void setAccountChangeNotice(std::optional<QString> value);

    DurableDefaults* m_settings;
    QNetworkAccessManager* m_network;
    Clock* m_clock;
    Logger m_log;
    QString m_apiBaseURL;
    QString m_webBaseURL;
    URLOpener m_openAccountPage;
    std::shared_ptr<SessionStore> m_sessions;
    DeviceAuth m_deviceAuth;
    FirebaseIdentity m_identity;

    std::optional<QString> m_idToken;
    // On the clock's monotonic scale.
    std::optional<Clock::Duration> m_idTokenExpiry;
    std::shared_ptr<Refresh> m_refreshInFlight;
    // Counts sign-ins and sign-outs, so that work that finishes after one of them (the first read
    // of the stored session, a profile answer) does not undo it.
    std::uint64_t m_accountChanges = 0;
    bool m_hasReadStoredSession = false;

    bool m_isSignedIn = false;
    std::optional<QString> m_accountEmail;
    std::optional<QString> m_accountHandle;
    bool m_isSigningIn = false;
    std::optional<QString> m_lastError;
    bool m_needsAccount = false;
    std::optional<QString> m_accountUid;
    // previousAccountKey as this run knows it; the only place it is kept without a settings
    // store.
    std::optional<QString> m_previousAccount;
    std::optional<QString> m_accountChangeNotice;
};

} // namespace vuvo
