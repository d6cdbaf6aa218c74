#include "VuvoVuvad/control/ControlServer.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/control/ControlCommands.h"
#include "VuvoVuvad/platform/ControlReply.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "VuvoVuvad/runtime/TerminalText.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "core/support/ISO8601.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaEnum>
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <utility>

namespace vuvo {

namespace {

QJsonValue isoDate(tern::Date date) {
    return QString::fromStdString(tern::ISO8601::format(date));
}

QJsonValue isoDate(const std::optional<tern::Date>& date) {
    return date ? isoDate(*date) : QJsonValue(QJsonValue::Null);
}

// {"fraction": 0.41, "remainingSeconds": 7200}, the time left null when none is given; null
// once the history walk has finished.
QJsonValue historyProgressReport(const std::optional<HistoryProgress>& progress) {
    if (!progress) {
        return QJsonValue::Null;
    }
    // Three decimals are finer than anything shown.
    const double fraction = std::round(progress->fraction * 1000) / 1000;
    return QJsonObject{
        {QStringLiteral("fraction"), fraction},
        {QStringLiteral("remainingSeconds"), progress->remaining
                                                 ? QJsonValue(qint64(progress->remaining->count()))
                                                 : QJsonValue(QJsonValue::Null)},
    };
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

// The sentences an answer is made of are one line each, even when they carry a text from
// outside (a backend's error message): a line break in it must not start a line of its own.
QString oneLine(const QString& text) {
    return TerminalText::escapeControls(text, TerminalText::LineBreaks::escape);
}

void fail(ControlReply& reply, const QString& text) {
    reply.printError(oneLine(text));
    reply.finish(1);
}

void succeed(ControlReply& reply, const QString& text) {
    reply.print(oneLine(text));
    reply.finish(0);
}

// What the action did goes to standard output; why it failed, to standard error and status 1.
// The update window's "Install": the update found by the last check is downloaded, verified and
// installed; the answer comes before the agent restarts as the new version.
void installUpdate(AppModel& model, ControlReply& reply) {
    UpdateController* const controller = model.updater().controller();
    if (!controller) {
        fail(reply, model.updater().configurationError().value_or(
                        QStringLiteral("This build does not update itself.")));
        return;
    }
    if (controller->phase() != UpdateController::Phase::available ||
        !controller->availableUpdate()) {
        fail(reply, QStringLiteral("No update is waiting to be installed."));
        return;
    }
    const QString version = controller->availableUpdate()->version.text();
    controller->install();
    if (controller->phase() == UpdateController::Phase::failed) {
        fail(reply, controller->failure());
        return;
    }
    reply.print(QStringLiteral("Installing version %1; the agent restarts once it is in place.")
                    .arg(version));
    reply.finish(0);
}

void answer(ControlReply& reply, const ActionResult& result) {
    for (const QString& note : result.notes) {
        reply.print(oneLine(note));
    }
    if (result.error) {
        fail(reply, *result.error);
        return;
    }
    reply.finish(0);
}

QString goneMessage() {
    return AppModel::shuttingDownMessage();
}

QJsonValue textOrNull(const std::optional<std::string>& text) {
    return text ? QJsonValue(QString::fromStdString(*text)) : QJsonValue(QJsonValue::Null);
}

QString pathText(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// Where the messages come from: the choice, what it resolved to (the kind, a backup's device name
// and date) or why it cannot be read, and the backups to choose from.
// The updater: whether an update waits for the person (the icon's alert), which one, and what
// the feed checker is doing.
QJsonObject updateReport(const AppModel& model) {
    const UpdaterService& updater = model.updater();
    const UpdateController* const controller = updater.controller();
    QJsonValue available(QJsonValue::Null);
    QJsonValue phase(QJsonValue::Null);
    QJsonValue failure(QJsonValue::Null);
    if (controller) {
        if (const auto& release = controller->availableUpdate()) {
            available = release->version.text();
        }
        phase = QString::fromLatin1(
            QMetaEnum::fromType<UpdateController::Phase>().valueToKey(int(controller->phase())));
        if (controller->phase() == UpdateController::Phase::failed) {
            failure = controller->failure();
        }
    }
    return QJsonObject{
        {QStringLiteral("awaitingAttention"), updater.updateAwaitingAttention()},
        {QStringLiteral("automaticChecks"), updater.automaticallyChecks()},
        {QStringLiteral("available"), available},
        {QStringLiteral("phase"), phase},
        {QStringLiteral("failure"), failure},
        {QStringLiteral("configurationError"), updater.configurationError()
                                                   ? QJsonValue(*updater.configurationError())
                                                   : QJsonValue(QJsonValue::Null)},
    };
}

QJsonObject sourceReport(const AppModel& model) {
    const tern::MessageSource source = model.messageSource();
    const Permissions::SourceAccess& access = model.sourceAccess();
    QJsonValue kind(QJsonValue::Null);
    QJsonValue deviceName(QJsonValue::Null);
    QJsonValue lastBackup(QJsonValue::Null);
    if (access.readable && access.resolved) {
        const bool backup = access.resolved->kind == tern::ResolvedSource::Kind::iPhoneBackup;
        kind = backup ? QStringLiteral("iPhoneBackup") : QStringLiteral("databaseFile");
        if (const std::optional<tern::BackupDevice>& device = access.resolved->device) {
            deviceName = textOrNull(device->name);
            lastBackup = isoDate(device->lastBackup);
        }
    }
    QJsonArray devices;
    for (const tern::BackupDevice& device : model.sourceDevices()) {
        devices.append(QJsonObject{
            {QStringLiteral("folder"), QString::fromStdString(device.identifier)},
            {QStringLiteral("name"), textOrNull(device.name)},
            {QStringLiteral("lastBackup"), isoDate(device.lastBackup)},
            {QStringLiteral("finished"), device.finished},
        });
    }
    return QJsonObject{
        {QStringLiteral("chosen"),
         source.isDefault() ? QJsonValue(QJsonValue::Null) : QJsonValue(pathText(source.path()))},
        {QStringLiteral("chosenDevice"), textOrNull(source.device())},
        {QStringLiteral("path"), pathText(source.path())},
        {QStringLiteral("readable"), model.hasFullDiskAccess()},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("deviceName"), deviceName},
        {QStringLiteral("lastBackup"), lastBackup},
        {QStringLiteral("need"), AppModel::toString(model.sourceNeed())},
        {QStringLiteral("problem"),
         access.problem ? QJsonValue(QString::fromStdString(access.problem->description()))
                        : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("devices"), devices},
    };
}

// A source command's answer; when a device is to be picked, how to pick it.
void answerSource(ControlReply& reply, const AppModel& model, ActionResult result) {
    if (model.sourceNeed() == AppModel::SourceNeed::device) {
        result.notes.append(QStringLiteral("Choose one with --device NAME (its name or its "
                                           "folder's name)."));
    }
    answer(reply, result);
}

} // namespace

ControlServer::ControlServer(AppModel& model, SingleInstance& instance, QObject* parent)
    : QObject(parent)
    , m_model(&model)
    , m_instance(&instance) {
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

QString ControlServer::signInPageLine(const QUrl& url) {
    return QStringLiteral("Sign in on this page: ") + url.toString(QUrl::FullyEncoded);
}

void ControlServer::signInURLOpened(const QUrl& url) {
    m_signInURL = url;
    std::erase_if(m_signInReplies,
                  [](const std::weak_ptr<ControlReply>& reply) { return reply.expired(); });
    for (const std::weak_ptr<ControlReply>& waiting : m_signInReplies) {
        if (const std::shared_ptr<ControlReply> reply = waiting.lock()) {
            reply->print(oneLine(signInPageLine(url)));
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
        // A finished sentence that names no account.
        {QStringLiteral("accountChangeNotice"), textOrNull(model.accountChangeNotice())},
        {QStringLiteral("blockedReason"), textOrNull(model.blockedReason())},
        {QStringLiteral("statusIcon"), AppModel::toString(model.statusIcon())},
        {QStringLiteral("statusLabel"), model.statusAccessibilityLabel()},
        {QStringLiteral("scanning"), collector.isScanning()},
        {QStringLiteral("paused"), collector.isPaused()},
        {QStringLiteral("newestSummary"), newest},
        {QStringLiteral("cursors"), cursors},
        {QStringLiteral("historyProgress"), historyProgressReport(model.historyProgress())},
        {QStringLiteral("last24h"), last24h},
        {QStringLiteral("cardWall"), cardWall},
        {QStringLiteral("contacts"), availabilityName(model.contactsAvailability())},
        {QStringLiteral("mode"), QString::fromUtf8(tern::toString(model.mode()))},
        {QStringLiteral("scope"), QString::fromUtf8(tern::toString(model.scope()))},
        {QStringLiteral("consecutiveFailures"), qint64(model.consecutiveFailures())},
        {QStringLiteral("source"), sourceReport(model)},
        {QStringLiteral("update"), updateReport(model)},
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
        // The JSON writer escapes C0 controls but not DEL, C1 or the bidirectional controls
        // that a backend's text may hold; their escapes here are JSON escapes, so the report
        // stays valid JSON with the same values.
        reply->print(TerminalText::escapeControls(
            QString::fromUtf8(
                QJsonDocument(statusReport(model, showAccount)).toJson(QJsonDocument::Indented))
                .trimmed(),
            TerminalText::LineBreaks::keep));
        reply->finish(0);
    } else if (name == u"sign-in") {
        co_await signIn(server, reply);
    } else if (name == u"cancel-sign-in") {
        answer(*reply, model.cancelSignIn());
    } else if (name == u"sign-out") {
        answer(*reply, co_await model.signOut());
    } else if (name == u"dismiss-account-notice") {
        answer(*reply, model.dismissAccountChangeNotice());
    } else if (name == u"scan-now") {
        answer(*reply, co_await model.scanNow());
    } else if (name == u"rescan") {
        // The cursors go back to the start (after a running scan, if there is one), then a scan
        // runs; the first line shows before the scan's long wait.
        const ActionResult rewound = model.rescanFromBeginning();
        if (!rewound.succeeded()) {
            answer(*reply, rewound);
            co_return;
        }
        for (const QString& note : rewound.notes) {
            reply->print(oneLine(note));
        }
        answer(*reply, co_await model.scanNow());
    } else if (name == u"pause") {
        answer(*reply, model.pause());
    } else if (name == u"resume") {
        answer(*reply, model.resume());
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
        answer(*reply, model.setMode(*mode));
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
        answer(*reply, model.setScope(*scope));
    } else if (name == u"source") {
        const QJsonValue value = command.value(QLatin1StringView(ControlCommands::sourceKey));
        QPointer<AppModel> held(&model);
        // Named first: GCC 12 mishandles a temporary argument inside a co_await expression.
        QCoro::Task<ActionResult> action =
            value.isUndefined() ? model.recheckMessageSource()
            : value.toString() == QLatin1StringView(ControlCommands::defaultSource)
                ? model.useDefaultMessageSource()
                : model.chooseMessageSource(value.toString());
        const ActionResult result = co_await std::move(action);
        if (!held) {
            fail(*reply, goneMessage());
            co_return;
        }
        answerSource(*reply, *held, result);
    } else if (name == u"device") {
        const QString device =
            command.value(QLatin1StringView(ControlCommands::deviceKey)).toString();
        QPointer<AppModel> held(&model);
        QCoro::Task<ActionResult> action = model.chooseBackupDevice(device);
        const ActionResult result = co_await std::move(action);
        if (!held) {
            fail(*reply, goneMessage());
            co_return;
        }
        answerSource(*reply, *held, result);
    } else if (name == u"install-update") {
        installUpdate(model, *reply);
    } else if (name == u"quit") {
        quit(model, reply);
    } else {
        fail(*reply, QStringLiteral("Unknown command \"%1\".").arg(name));
    }
}

QCoro::Task<void> ControlServer::signIn(QPointer<ControlServer> server,
                                        std::shared_ptr<ControlReply> reply) {
    QPointer<AppModel> model = server->m_model;
    const AuthService& auth = model->auth();
    if (!auth.isSignedIn()) {
        // Told where to sign in when the sign-in opens its page; one that joins a sign-in
        // waiting for the browser is told the page it opened.
        server->m_signInReplies.push_back(reply);
        if (!auth.isSigningIn()) {
            server->m_signInURL.reset();
        } else if (server->m_signInURL && auth.isWaitingForCallback()) {
            reply->print(oneLine(signInPageLine(*server->m_signInURL)));
        }
    }
    const ActionResult result = co_await model->signIn();
    if (server) {
        std::erase_if(server->m_signInReplies, [&reply](const std::weak_ptr<ControlReply>& held) {
            return held.expired() || held.lock() == reply;
        });
        if (model && !model->auth().isSigningIn()) {
            server->m_signInURL.reset();
        }
    }
    answer(*reply, result);
}

QCoro::Task<void> ControlServer::allowContacts(QPointer<ControlServer> server,
                                               std::shared_ptr<ControlReply> reply) {
    QPointer<AppModel> model = server->m_model;
    // The command is the user's answer to the contacts question.
    const ActionResult result = co_await model->allowContacts(AppModel::Consent::givenByCaller);
    if (!model) {
        fail(*reply, goneMessage());
        co_return;
    }
    const QString line =
        QStringLiteral("Contacts access: %1.").arg(availabilityName(model->contactsAvailability()));
    if (result.succeeded()) {
        succeed(*reply, line);
    } else {
        fail(*reply, line);
    }
}

void ControlServer::quit(AppModel& model, const std::shared_ptr<ControlReply>& reply) {
    succeed(*reply, QStringLiteral("Quitting."));
    // Only once the answer is out: the process ends soon after. A quit that is already under way
    // is not begun again.
    reply->afterDelivery([model = QPointer<AppModel>(&model)] {
        if (model) {
            model->quit();
        }
    });
}

} // namespace vuvo
