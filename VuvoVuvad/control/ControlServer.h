#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>
#include <vector>

namespace vuvo {

class AppModel;
class ControlReply;
class SingleInstance;

// Runs the commands later copies hand to the running agent (ControlCommands) against the app
// model, and answers each through its reply: status, sign-in and sign-out, scans, pause and
// resume, contacts access, the collection choices, the message source, quit. Each command is one of
// the model's user actions; this adapter reads the command, calls the action and prints what it
// came to. Every command ends with an exit status; a failure of any kind is an error line and
// status 1. Nothing answered ever holds a handle, a token or message text.
//
// Installs itself as the guard's command handler for its lifetime. Main thread only. The model
// is held weakly: a command running when it goes away ends with an error.
class ControlServer final : public QObject {
    Q_OBJECT

public:
    ControlServer(AppModel& model, SingleInstance& instance, QObject* parent = nullptr);
    ~ControlServer() override;

    // The sign-in opened its page at `url` (the browser opener hands it here): every sign-in
    // command waiting is told where to sign in, and one that joins the sign-in later as well.
    void signInURLOpened(const QUrl& url);

    // The status command's report: "signedIn", "account" (null, or {"uid"} and with showAccount
    // "email"), "blockedReason", "statusIcon", "statusLabel", "scanning", "paused",
    // "newestSummary" (null or the summary's counts, dates in ISO 8601 UTC, error), "cursors"
    // ("backfillCursor" null before the history walk has begun), "last24h", "cardWall" ("walled",
    // "reason", "sinceMs", "refusedAt", "lastProbeAt"), "contacts", "mode", "scope",
    // "consecutiveFailures", "source" (the choice: "chosen" path or null for the usual place,
    // "chosenDevice", "path"; what is in use: "readable", "kind" "databaseFile" or
    // "iPhoneBackup", a backup's "deviceName" and "lastBackup"; else the "need" and the "problem";
    // a folder's "devices" to choose from).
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
    static QCoro::Task<void> allowContacts(QPointer<ControlServer> server,
                                           std::shared_ptr<ControlReply> reply);
    static void quit(AppModel& model, const std::shared_ptr<ControlReply>& reply);

    QPointer<AppModel> m_model;
    QPointer<SingleInstance> m_instance;
    // Sign-in commands waiting for the sign-in's end, and the page it opened.
    std::vector<std::weak_ptr<ControlReply>> m_signInReplies;
    std::optional<QUrl> m_signInURL;
};

} // namespace vuvo
