#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tern {
class Defaults;
}

namespace vuvo {

class AppModel;
class ControlReply;
class SingleInstance;

// Runs the commands later copies hand to the running agent (ControlCommands) against the app
// model, and answers each through its reply: status, sign-in and sign-out, scans, pause and
// resume, contacts access, the collection choices, quit. Every command ends with an exit status;
// a failure of any kind is an error line and status 1. Nothing answered ever holds a handle, a
// token or message text.
//
// Installs itself as the guard's command handler for its lifetime. Main thread only. The model
// is held weakly: a command running when it goes away ends with an error.
class ControlServer final : public QObject {
    Q_OBJECT

public:
    // `settings` is the store the model runs on (the contacts consent lives there).
    ControlServer(AppModel& model, SingleInstance& instance, tern::Defaults& settings,
                  QObject* parent = nullptr);
    ~ControlServer() override;

    // The sign-in opened its page at `url` (the browser opener hands it here): every sign-in
    // command waiting is told where to sign in, and one that joins the sign-in later as well.
    void signInURLOpened(const QUrl& url);

    // What quit does once the model has shut down; by default QCoreApplication::quit().
    void setQuitHandler(std::function<void()> quit);

    // The status command's report: "signedIn", "account" (null, or {"uid"} and with showAccount
    // "email"), "blockedReason", "statusIcon", "statusLabel", "scanning", "paused",
    // "newestSummary" (null or the summary's counts, dates in ISO 8601 UTC, error), "cursors"
    // ("backfillCursor" null before the history walk has begun), "last24h", "cardWall" ("walled",
    // "reason", "sinceMs", "refusedAt", "lastProbeAt"), "contacts", "mode", "scope",
    // "consecutiveFailures".
    static QJsonObject statusReport(const AppModel& model, bool showAccount);

    // The line printed for a sign-in page.
    static QString signInPageLine(const QUrl& url);

private:
    static QCoro::Task<void> run(QPointer<ControlServer> server, QJsonObject command,
                                 std::shared_ptr<ControlReply> reply);
    static QCoro::Task<void> dispatch(QPointer<ControlServer> server, QJsonObject command,
                                      std::shared_ptr<ControlReply> reply);
    static QCoro::Task<void> signIn(QPointer<ControlServer> server,
                                    std::shared_ptr<ControlReply> reply);
    static QCoro::Task<void> scan(QPointer<ControlServer> server,
                                  std::shared_ptr<ControlReply> reply, bool fromStart);
    static QCoro::Task<void> allowContacts(QPointer<ControlServer> server,
                                           std::shared_ptr<ControlReply> reply);
    static QCoro::Task<bool> grantConsent(QPointer<ControlServer> server);
    static QCoro::Task<void> shutDownAndQuit(QPointer<ControlServer> server);
    void quit(const std::shared_ptr<ControlReply>& reply);

    QPointer<AppModel> m_model;
    QPointer<SingleInstance> m_instance;
    tern::Defaults* m_settings;
    std::function<void()> m_quit;
    // Sign-in commands waiting for the sign-in's end, and the page it opened.
    std::vector<std::weak_ptr<ControlReply>> m_signInReplies;
    std::optional<QUrl> m_signInURL;
    // Contacts requests this server is running: while there is one, the consent is given.
    int m_consentRequests = 0;
    bool m_quitting = false;
};

} // namespace vuvo
