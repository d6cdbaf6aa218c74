#include "VuvoVuvad/control/ControlServer.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/control/ControlCommands.h"
#include "VuvoVuvad/platform/ControlReply.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "core/support/Defaults.h"
#include "core/support/ISO8601.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <exception>
#include <utility>

namespace vuvo {

namespace {

QJsonValue isoDate(tern::Date date) {
    return QString::fromStdString(tern::ISO8601::format(date));
}

QJsonValue isoDate(const std::optional<tern::Date>& date) {
    return date ? isoDate(*date) : QJsonValue(QJsonValue::Null);
}

QJsonValue textOrNull(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QString availabilityName(ContactBridge::Availability availability) {
    switch (availability) {
    case ContactBridge::Availability::granted:
        return QStringLiteral("granted");
    case ContactBridge::Availability::denied:
        return QStringLiteral("denied");
    case ContactBridge::Availability::notDetermined:
        return QStringLiteral("notDetermined");
    }
    return QStringLiteral("notDetermined");
}

QJsonObject summaryReport(const ScanSummary& summary) {
    return QJsonObject{
        {QStringLiteral("id"), summary.id.toString(QUuid::WithoutBraces)},
        {QStringLiteral("startedAt"), isoDate(summary.startedAt)},
        {QStringLiteral("finishedAt"), isoDate(summary.finishedAt)},
        {QStringLiteral("scanned"), qint64(summary.scanned)},
        {QStringLiteral("collected"), qint64(summary.collected)},
        {QStringLiteral("skippedOutOfScope"), qint64(summary.skippedOutOfScope)},
        {QStringLiteral("skippedUndecodable"), qint64(summary.skippedUndecodable)},
        {QStringLiteral("skippedNotUserContent"), qint64(summary.skippedNotUserContent)},
        {QStringLiteral("uploaded"), qint64(summary.uploaded)},
        {QStringLiteral("watermark"), qint64(summary.watermark)},
        {QStringLiteral("mode"), QString::fromUtf8(tern::toString(summary.mode))},
        {QStringLiteral("error"), textOrNull(summary.error)},
        {QStringLiteral("cardRequired"), summary.cardRequired},
    };
}

// The counts of a scan on one line; the error, if any, goes on a line of its own.
QString summaryLine(const ScanSummary& summary) {
    return QStringLiteral("Scanned %1 messages: %2 collected, %3 uploaded; skipped %4 out of "
                          "scope, %5 undecodable, %6 not user content.")
        .arg(summary.scanned)
        .arg(summary.collected)
        .arg(summary.uploaded)
        .arg(summary.skippedOutOfScope)
        .arg(summary.skippedUndecodable)
        .arg(summary.skippedNotUserContent);
}

std::optional<QUuid> newestSummaryID(const AppModel& model) {
    const QList<ScanSummary>& history = model.collector().history();
    return history.isEmpty() ? std::nullopt : std::optional<QUuid>(history.front().id);
}

void fail(ControlReply& reply, const QString& text) {
    reply.printError(text);
    reply.finish(1);
}

void succeed(ControlReply& reply, const QString& text) {
    reply.print(text);
    reply.finish(0);
}

QString goneMessage() {
    return QStringLiteral("The agent is shutting down.");
}

} // namespace

ControlServer::ControlServer(AppModel& model, SingleInstance& instance, tern::Defaults& settings,
                             QObject* parent)
    : QObject(parent)
    , m_model(&model)
    , m_instance(&instance)
    , m_settings(&settings)
    , m_quit([] { QCoreApplication::quit(); }) {
    instance.setCommandHandler(
        [self = QPointer<ControlServer>(this)](const QJsonObject& command,
                                               std::shared_ptr<ControlReply> reply) {
            if (!self) {
                fail(*reply, goneMessage());
                return;
            }
            // The task runs on by itself; the reply ends it.
            run(self, command, std::move(reply));
        });
}

ControlServer::~ControlServer() {
    if (m_instance) {
        m_instance->setCommandHandler({});
    }
}

void ControlServer::setQuitHandler(std::function<void()> quit) {
    m_quit = std::move(quit);
}

QString ControlServer::signInPageLine(const QUrl& url) {
    return QStringLiteral("Sign in on this page: ") + url.toString(QUrl::FullyEncoded);
}

void ControlServer::signInURLOpened(const QUrl& url) {
    m_signInURL = url;
    std::erase_if(m_signInReplies,
                  [](const std::weak_ptr<ControlReply>& reply) { return reply.expired(); });
    for (const std::weak_ptr<ControlReply>& waiting : m_signInReplies) {
        if (const std::shared_ptr<ControlReply> reply = waiting.lock()) {
            reply->print(signInPageLine(url));
        }
    }
}

QJsonObject ControlServer::statusReport(const AppModel& model, bool showAccount) {
    const AuthService& auth = model.auth();
    const CollectorService& collector = model.collector();
    const WatermarkStore& watermarks = model.watermarks();
    const tern::CardWallState& wall = model.cardWall().state();

    QJsonValue account(QJsonValue::Null);
    if (auth.isSignedIn()) {
        QJsonObject details{{QStringLiteral("uid"), textOrNull(auth.accountUid())}};
        if (showAccount) {
            details.insert(QStringLiteral("email"), textOrNull(auth.accountEmail()));
        }
        account = details;
    }

    QJsonValue newest(QJsonValue::Null);
    if (!collector.history().isEmpty()) {
        newest = summaryReport(collector.history().front());
    }

    const std::int64_t backfillCursor = watermarks.backfillCursor();
    const QJsonObject cursors{
        {QStringLiteral("watermark"), qint64(watermarks.watermark())},
        // The walk that has not begun has no row to show.
        {QStringLiteral("backfillCursor"), backfillCursor == WatermarkStore::initialBackfillCursor
                                               ? QJsonValue(QJsonValue::Null)
                                               : QJsonValue(qint64(backfillCursor))},
        {QStringLiteral("backfillDone"), watermarks.backfillDone()},
    };
    const QJsonObject last24h{
        {QStringLiteral("count"), qint64(watermarks.messagesLast24hCount())},
        {QStringLiteral("at"), isoDate(watermarks.messagesLast24hAt())},
    };

    QJsonValue reason(QJsonValue::Null);
    QJsonValue since(QJsonValue::Null);
    if (wall.wall) {
        if (const std::string raw = wall.wall->reason.raw(); !raw.empty()) {
            reason = QString::fromStdString(raw);
        }
        if (wall.wall->sinceMs) {
            since = qint64(*wall.wall->sinceMs);
        }
    }
    const QJsonObject cardWall{
        {QStringLiteral("walled"), wall.isWalled()},
        {QStringLiteral("reason"), reason},
        {QStringLiteral("sinceMs"), since},
        {QStringLiteral("refusedAt"), isoDate(wall.refusedAt)},
        {QStringLiteral("lastProbeAt"), isoDate(wall.lastProbeAt)},
    };

    return QJsonObject{
        {QStringLiteral("signedIn"), auth.isSignedIn()},
        {QStringLiteral("account"), account},
        {QStringLiteral("blockedReason"), textOrNull(model.blockedReason())},
        {QStringLiteral("statusIcon"), AppModel::toString(model.statusIcon())},
        {QStringLiteral("statusLabel"), model.statusAccessibilityLabel()},
        {QStringLiteral("scanning"), collector.isScanning()},
        {QStringLiteral("paused"), collector.isPaused()},
        {QStringLiteral("newestSummary"), newest},
        {QStringLiteral("cursors"), cursors},
        {QStringLiteral("last24h"), last24h},
        {QStringLiteral("cardWall"), cardWall},
        {QStringLiteral("contacts"), availabilityName(model.contactsAvailability())},
        {QStringLiteral("mode"), QString::fromUtf8(tern::toString(model.mode()))},
        {QStringLiteral("scope"), QString::fromUtf8(tern::toString(model.scope()))},
        {QStringLiteral("consecutiveFailures"), qint64(model.consecutiveFailures())},
    };
}

QCoro::Task<void> ControlServer::run(QPointer<ControlServer> server, QJsonObject command,
                                     std::shared_ptr<ControlReply> reply) {
    try {
        co_await dispatch(server, std::move(command), reply);
    } catch (const std::exception& error) {
        fail(*reply, describe(error));
    } catch (...) {
        fail(*reply, QStringLiteral("The command failed."));
    }
    // A command that forgot to finish still ends the answer.
    if (!reply->isFinished()) {
        fail(*reply, QStringLiteral("The command ended without an answer."));
    }
}

QCoro::Task<void> ControlServer::dispatch(QPointer<ControlServer> server, QJsonObject command,
                                          std::shared_ptr<ControlReply> reply) {
    if (!server || !server->m_model) {
        fail(*reply, goneMessage());
        co_return;
    }
    AppModel& model = *server->m_model;
    const QJsonValue nameValue = command.value(QLatin1StringView(ControlCommands::commandKey));
    if (!nameValue.isString()) {
        fail(*reply, QStringLiteral("The command has no name."));
        co_return;
    }
    const QString name = nameValue.toString();

    if (name == u"status") {
        const bool showAccount =
            command.value(QLatin1StringView(ControlCommands::showAccountKey)).toBool();
        succeed(*reply,
                QString::fromUtf8(
                    QJsonDocument(statusReport(model, showAccount)).toJson(QJsonDocument::Indented))
                    .trimmed());
    } else if (name == u"sign-in") {
        co_await signIn(server, reply);
    } else if (name == u"cancel-sign-in") {
        if (model.auth().cancelSignIn()) {
            succeed(*reply, QStringLiteral("Sign-in cancelled."));
        } else {
            fail(*reply, QStringLiteral("No sign-in is waiting."));
        }
    } else if (name == u"sign-out") {
        QPointer<AppModel> held(&model);
        co_await model.auth().signOut();
        if (!held) {
            fail(*reply, goneMessage());
            co_return;
        }
        succeed(*reply, QStringLiteral("Signed out."));
    } else if (name == u"scan-now" || name == u"rescan") {
        co_await scan(server, reply, name == u"rescan");
    } else if (name == u"pause") {
        model.collector().pause();
        succeed(*reply, QStringLiteral("Collection paused."));
    } else if (name == u"resume") {
        model.collector().resume();
        succeed(*reply, QStringLiteral("Collection resumed."));
    } else if (name == u"allow-contacts") {
        co_await allowContacts(server, reply);
    } else if (name == u"mode") {
        const QString value = command.value(QLatin1StringView(ControlCommands::modeKey)).toString();
        const std::optional<tern::CollectionMode> mode =
            tern::collectionModeFromString(value.toStdString());
        if (!mode) {
            fail(*reply,
                 QStringLiteral("Unknown mode \"%1\": use metadataOnly or withBodies.").arg(value));
            co_return;
        }
        model.setMode(*mode);
        succeed(*reply, QStringLiteral("Collection mode is now %1.")
                            .arg(QString::fromUtf8(tern::toString(model.mode()))));
    } else if (name == u"scope") {
        const QString value =
            command.value(QLatin1StringView(ControlCommands::scopeKey)).toString();
        const std::optional<tern::ThreadScope> scope =
            tern::threadScopeFromString(value.toStdString());
        if (!scope) {
            fail(*reply,
                 QStringLiteral("Unknown scope \"%1\": use knownContactsOnly or allThreads.")
                     .arg(value));
            co_return;
        }
        model.setScope(*scope);
        succeed(*reply, QStringLiteral("Thread scope is now %1.")
                            .arg(QString::fromUtf8(tern::toString(model.scope()))));
    } else if (name == u"quit") {
        server->quit(reply);
    } else {
        fail(*reply, QStringLiteral("Unknown command \"%1\".").arg(name));
    }
}

QCoro::Task<void> ControlServer::signIn(QPointer<ControlServer> server,
                                        std::shared_ptr<ControlReply> reply) {
    QPointer<AppModel> model = server->m_model;
    if (model->auth().isSignedIn()) {
        succeed(*reply, QStringLiteral("Already signed in."));
        co_return;
    }
    server->m_signInReplies.push_back(reply);
    if (model->auth().isSigningIn()) {
        // Joins the sign-in that runs; it may have opened its page already.
        if (server->m_signInURL && model->auth().isWaitingForCallback()) {
            reply->print(signInPageLine(*server->m_signInURL));
        }
        while (model && model->auth().isSigningIn()) {
            co_await qCoro(&model->auth(), &AuthService::isSigningInChanged);
        }
    } else {
        server->m_signInURL.reset();
        co_await model->auth().signIn();
    }
    if (server) {
        std::erase_if(server->m_signInReplies, [&reply](const std::weak_ptr<ControlReply>& held) {
            return held.expired() || held.lock() == reply;
        });
        if (model && !model->auth().isSigningIn()) {
            server->m_signInURL.reset();
        }
    }
    if (!model) {
        fail(*reply, goneMessage());
        co_return;
    }
    if (model->auth().isSignedIn()) {
        succeed(*reply, QStringLiteral("Signed in."));
        co_return;
    }
    fail(*reply, model->auth().lastError().value_or(QStringLiteral("The sign-in did not finish.")));
}

QCoro::Task<void> ControlServer::scan(QPointer<ControlServer> server,
                                      std::shared_ptr<ControlReply> reply, bool fromStart) {
    QPointer<AppModel> model = server->m_model;
    if (fromStart) {
        // As the settings window's re-scan: the cursors go back to the start (after a running
        // scan, if there is one), then a scan runs.
        model->collector().resetWatermark();
        reply->print(QStringLiteral("Collection starts again from the oldest message."));
    }
    if (const std::optional<QString> reason = model->blockedReason()) {
        fail(*reply, *reason);
        co_return;
    }
    const bool wasScanning = model->collector().isScanning();
    const std::optional<QUuid> before = newestSummaryID(*model);
    co_await model->performScan();
    if (!model) {
        fail(*reply, goneMessage());
        co_return;
    }
    const std::optional<QUuid> after = newestSummaryID(*model);
    if (!after || after == before) {
        if (const std::optional<QString> reason = model->blockedReason()) {
            fail(*reply, *reason);
        } else if (wasScanning) {
            fail(*reply, QStringLiteral("A scan was already running; no other one was started."));
        } else {
            fail(*reply, QStringLiteral("No scan ran."));
        }
        co_return;
    }
    const ScanSummary& newest = model->collector().history().front();
    reply->print(summaryLine(newest));
    if (newest.error) {
        fail(*reply, *newest.error);
        co_return;
    }
    reply->finish(0);
}

QCoro::Task<bool> ControlServer::grantConsent(QPointer<ControlServer> server) {
    co_return server && server->m_consentRequests > 0;
}

QCoro::Task<void> ControlServer::allowContacts(QPointer<ControlServer> server,
                                               std::shared_ptr<ControlReply> reply) {
    QPointer<AppModel> model = server->m_model;
    // The command is the user's answer: a refusal given earlier is asked again, and the question
    // is answered yes while this request runs.
    const std::string key = ContactsAuthorization::key;
    if (server->m_settings->string(key) == std::optional<std::string>("denied")) {
        server->m_settings->setString(key, "notDetermined");
    }
    ++server->m_consentRequests;
    model->setConsentHook([server] { return grantConsent(server); });
    struct Release {
        QPointer<ControlServer> server;
        ~Release() {
            if (server) {
                --server->m_consentRequests;
            }
        }
    } release{server};
    co_await model->requestContactsAccess();
    if (!model) {
        fail(*reply, goneMessage());
        co_return;
    }
    const ContactBridge::Availability availability = model->contactsAvailability();
    const QString line = QStringLiteral("Contacts access: %1.").arg(availabilityName(availability));
    if (availability == ContactBridge::Availability::granted) {
        succeed(*reply, line);
    } else {
        fail(*reply, line);
    }
}

void ControlServer::quit(const std::shared_ptr<ControlReply>& reply) {
    succeed(*reply, QStringLiteral("Quitting."));
    if (m_quitting) {
        return;
    }
    m_quitting = true;
    // Only once the answer is out: the process ends soon after.
    reply->afterDelivery([server = QPointer<ControlServer>(this)] { shutDownAndQuit(server); });
}

QCoro::Task<void> ControlServer::shutDownAndQuit(QPointer<ControlServer> server) {
    if (!server) {
        co_return;
    }
    if (QPointer<AppModel> model = server->m_model) {
        co_await model->shutdown();
    }
    if (server && server->m_quit) {
        server->m_quit();
    }
}

} // namespace vuvo
