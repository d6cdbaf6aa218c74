#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/control/ControlServer.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "core/messages/CollectionPreferences.h"
#include "core/sources/SourceTexts.h"
#include "tests/app/app/AppModelFixture.h"
#include "tests/app/support/AuthTesting.h"
#include "tests/app/support/BackendTesting.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonValue>
#include <QLocale>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vuvo {

void PrintTo(const ActionResult& result, std::ostream* out) {
    *out << "notes [" << result.notes.join(u" | ").toStdString() << "] error "
         << result.error.value_or(QStringLiteral("none")).toStdString();
}

namespace testing {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;
namespace fs = std::filesystem;

const QString signInReason = QStringLiteral("Sign in to start collecting.");
// A probe that says no without saying why: this platform's sentence for a missing database.
const QString diskReason = QString::fromUtf8(tern::SourceTexts::current().blockedReason());

QCoro::Task<void> keepResult(QCoro::Task<ActionResult> action,
                             std::shared_ptr<std::optional<ActionResult>> result) {
    *result = co_await std::move(action);
}

// Emits `signal` of `sender` with default values for its arguments, as a change would.
void emitWithDefaultArguments(QObject* sender, const QMetaMethod& signal) {
    std::array<QGenericArgument, 2> arguments{};
    std::vector<std::pair<QMetaType, void*>> values;
    ASSERT_LE(signal.parameterCount(), static_cast<int>(arguments.size()));
    for (int index = 0; index < signal.parameterCount(); ++index) {
        const QMetaType type = signal.parameterMetaType(index);
        ASSERT_TRUE(type.isValid()) << signal.methodSignature().toStdString();
        void* value = type.create();
        values.emplace_back(type, value);
        arguments[static_cast<std::size_t>(index)] = QGenericArgument(type.name(), value);
    }
    EXPECT_TRUE(signal.invoke(sender, Qt::DirectConnection, arguments[0], arguments[1]));
    for (auto& [type, value] : values) {
        type.destroy(value);
    }
}

// The user's actions on the model over the reference backend: what each comes to, what it
// leaves for the views to show, and the change signals of what they show.
class AppModelActionsTest : public AppModelTest {
protected:
    // Runs the action to its end, as run() does.
    ActionResult perform(QCoro::Task<ActionResult> action) {
        const auto result = std::make_shared<std::optional<ActionResult>>();
        run(keepResult(std::move(action), result));
        if (!*result) {
            ADD_FAILURE() << "the action did not end";
            return ActionResult::failure(QStringLiteral("The action did not end."));
        }
        return **result;
    }

    fs::path settingsPath() { return rig().settings.fileName().toStdString(); }

    // Nothing can be written to the settings file any more: a folder stands in its place.
    // The writes already made reach the file first: the settings writer would otherwise put the
    // file back between the removal and the folder.
    void breakSettings() {
        rig().settings.flush();
        fs::remove(settingsPath());
        fs::create_directory(settingsPath());
    }

    void repairSettings() { fs::remove(settingsPath()); }

    QString failedWrite(std::string_view key) {
        return QString::fromStdString("Could not save the setting \"" + std::string(key) +
                                      "\" to " + settingsPath().string() + ".");
    }
};

// --- relaunch and quit --------------------------------------------------------------------------

TEST_F(AppModelActionsTest, RelaunchAndQuitShutTheModelDownBeforeTheyEndTheProcess) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(AppModel&)> action;
        bool relaunches;
    };
    const std::vector<Case> cases{
        {"relaunch", [](AppModel& model) { return model.relaunch(); }, true},
        {"quit", [](AppModel& model) { return model.quit(); }, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A scan in flight, waiting to send its first batch again.
        fault(ingestPath, DevServer::Fault{.status = 503});
        setRunThroughPauses(false);
        AppModel& model = start();
        waitUntil([&] { return model.collector().isScanning() && !clock().sleepLog().empty(); });

        int relaunches = 0;
        int quits = 0;
        const auto atTheEnd = [&](int& count) {
            EXPECT_FALSE(model.isLoopRunning()) << "the scan loop still runs";
            EXPECT_FALSE(model.collector().isScanning()) << "a scan is still in flight";
            ++count;
        };
        rig().onRelaunch = [&] { atTheEnd(relaunches); };
        rig().onQuit = [&] { atTheEnd(quits); };
        run(testCase.action(model));
        EXPECT_EQ(relaunches, testCase.relaunches ? 1 : 0);
        EXPECT_EQ(quits, testCase.relaunches ? 0 : 1);
        EXPECT_TRUE(model.isEnding());

        // Once one has begun, neither begins again.
        run(model.relaunch());
        run(model.quit());
        EXPECT_EQ(relaunches + quits, 1);
        server().clearFaults();
        setRunThroughPauses(true);
        stop();
    }
}

TEST_F(AppModelActionsTest, AfterShutdownNothingStartsAgainOnItsOwn) {
    // Signed out, the icon flashes; the loop waits for a sign-in.
    AppModel& model = start({.signedIn = false});
    nextLoopWait();
    ASSERT_TRUE(model.isFlashRunning());
    run(model.shutdown());
    EXPECT_FALSE(model.isFlashRunning());

    // A change that arrives afterwards does not start the flash again.
    model.collector().recordAbort(QStringLiteral("The fake scan was skipped."));
    processEvents();
    EXPECT_FALSE(model.isFlashRunning());

    // startCollecting() starts again, unless the model is on its way out.
    model.startCollecting();
    EXPECT_TRUE(model.isLoopRunning());
    EXPECT_TRUE(model.isFlashRunning());
    run(model.quit());
    model.startCollecting();
    EXPECT_FALSE(model.isLoopRunning());
    EXPECT_FALSE(model.isFlashRunning());
}

// --- what the actions come to -------------------------------------------------------------------

TEST_F(AppModelActionsTest, ScanNowAnswersWithTheScansCounts) {
    AppModel& model = start();
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));

    ActionResult result = perform(model.scanNow());
    ASSERT_FALSE(model.collector().history().isEmpty());
    EXPECT_EQ(result,
              ActionResult::note(AppModel::scanSummaryLine(model.collector().history().front())));
    EXPECT_EQ(model.consecutiveFailures(), 0);

    // A scan that fails: its counts, then its error, which the summary shows as well.
    fault(ingestPath, DevServer::Fault{.status = 400, .body = envelope("The batch was refused.")});
    model.rescanFromBeginning();
    result = perform(model.scanNow());
    const ScanSummary& failed = model.collector().history().front();
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(result, (ActionResult{{AppModel::scanSummaryLine(failed)}, failed.error}));
    EXPECT_EQ(model.lastActionError(), std::nullopt);
    EXPECT_EQ(model.consecutiveFailures(), 1);
}

TEST_F(AppModelActionsTest, ScanNowWhileAScanRunsSaysSoAndKeepsIt) {
    fault(ingestPath, DevServer::Fault{.status = 503});
    setRunThroughPauses(false);
    AppModel& model = start();
    waitUntil([&] { return model.collector().isScanning() && !clock().sleepLog().empty(); });
    const qsizetype summaries = model.collector().history().size();

    const QString running = QStringLiteral("A scan was already running; no other one was started.");
    EXPECT_EQ(perform(model.scanNow()), ActionResult::failure(running));
    EXPECT_EQ(model.lastActionError(), running);
    EXPECT_EQ(model.collector().history().size(), summaries);
    setRunThroughPauses(true);
}

TEST_F(AppModelActionsTest, TheLastActionErrorHoldsOnlyWhatNothingElseShows) {
    AppModel& model = start({.fullDiskAccess = false});
    nextLoopWait();
    QSignalSpy errorChanges(&model, &AppModel::lastActionErrorChanged);

    const QString noSignIn = QStringLiteral("No sign-in is waiting.");
    EXPECT_EQ(model.cancelSignIn(), ActionResult::failure(noSignIn));
    EXPECT_EQ(model.lastActionError(), noSignIn);
    EXPECT_EQ(errorChanges.count(), 1);

    // The next action clears it; one after that changes nothing.
    EXPECT_EQ(model.pause(), ActionResult::note(QStringLiteral("Collection paused.")));
    EXPECT_EQ(model.lastActionError(), std::nullopt);
    EXPECT_EQ(errorChanges.count(), 2);
    EXPECT_EQ(model.resume(), ActionResult::note(QStringLiteral("Collection resumed.")));
    EXPECT_EQ(errorChanges.count(), 2);

    // The banner explains a blocked scan already.
    EXPECT_EQ(perform(model.scanNow()), ActionResult::failure(diskReason));
    EXPECT_EQ(model.lastActionError(), std::nullopt);
    EXPECT_EQ(errorChanges.count(), 2);
}

TEST_F(AppModelActionsTest, ASignInThroughTheModelShowsTheAccount) {
    server().setProfile(m_account, {"uid-fake-1", "someone@example.test", "fake-handle"});
    AppModel& model = start({.signedIn = false});
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    QSignalSpy handleChanges(&model.auth(), &AuthService::accountHandleChanged);
    QSignalSpy changes(&model, &AppModel::changed);

    FakeBrowser browser(m_network);
    browser.deliverTo(model.auth());
    rig().openBrowser = browser.opener();
    server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, m_account, {}});
    EXPECT_EQ(perform(model.signIn()), ActionResult::note(QStringLiteral("Signed in.")));
    server().setLinkMode(DevServer::LinkMode{});
    EXPECT_EQ(model.auth().accountHandle(), QStringLiteral("fake-handle"));
    EXPECT_GE(handleChanges.count(), 1);
    processEvents();
    EXPECT_GE(changes.count(), 1);

    EXPECT_EQ(perform(model.signIn()), ActionResult::note(QStringLiteral("Already signed in.")));
    EXPECT_EQ(perform(model.signOut()), ActionResult::note(QStringLiteral("Signed out.")));
    EXPECT_FALSE(model.auth().isSignedIn());
    EXPECT_EQ(model.blockedReason(), signInReason);
}

TEST_F(AppModelActionsTest, ASignInIntoAnotherAccountIsToldOnTheModelAndInTheStatusUntilDismissed) {
    const std::string other = m_account + ".other";
    server().setProfile(other, {"uid-fake-other", "other@example.test", "other-handle"});
    // The session of the test's account, which the settings have not met yet (an earlier
    // version signed it in): it is the account the next sign-in is compared with.
    AppModel& model = start();
    nextLoopWait();
    ASSERT_TRUE(model.auth().isSignedIn());
    EXPECT_EQ(model.accountChangeNotice(), std::nullopt);
    // The profile of the test's account gives no address to show.
    EXPECT_EQ(model.signedInAs(), std::nullopt);
    EXPECT_EQ(perform(model.signOut()), ActionResult::note(QStringLiteral("Signed out.")));
    EXPECT_EQ(model.signedInAs(), std::nullopt);

    FakeBrowser browser(m_network);
    browser.deliverTo(model.auth());
    rig().openBrowser = browser.opener();
    QSignalSpy notices(&model, &AppModel::accountChangeNoticeChanged);
    server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, other, {}});
    const QString notice = QStringLiteral("You signed in to a different account than before. "
                                          "Messages from now on go to this account.");
    EXPECT_EQ(perform(model.signIn()),
              (ActionResult{{QStringLiteral("Signed in."), notice}, std::nullopt}));
    server().setLinkMode(DevServer::LinkMode{});
    processEvents();
    EXPECT_EQ(notices.count(), 1);
    EXPECT_EQ(model.accountChangeNotice(), notice);
    EXPECT_EQ(model.property("accountChangeNotice").value<std::optional<QString>>(), notice);
    EXPECT_EQ(model.signedInAs(), QStringLiteral("Signed in as other@example.test"));
    EXPECT_EQ(model.property("signedInAs").value<std::optional<QString>>(),
              QStringLiteral("Signed in as other@example.test"));
    EXPECT_EQ(ControlServer::statusReport(model, false).value(u"accountChangeNotice"),
              QJsonValue(notice));
    EXPECT_EQ(logged(QStringLiteral("auth"))
                  .filter(QStringLiteral("different account than the one signed in before"))
                  .size(),
              1);
    for (const auto& entry : rig().memoryLog.entries()) {
        for (const QString& identifying :
             {QStringLiteral("other@example.test"), QStringLiteral("other-handle"),
              QStringLiteral("uid-"), QString::fromStdString(m_account),
              AuthService::accountDigest(QStringLiteral("uid-fake-other")).left(12),
              AuthService::accountDigest(QStringLiteral("uid-") + QString::fromStdString(m_account))
                  .left(12)}) {
            EXPECT_FALSE(entry.message.contains(identifying)) << entry.message.toStdString();
        }
    }

    EXPECT_EQ(model.dismissAccountChangeNotice(),
              ActionResult::note(QStringLiteral("Notice dismissed.")));
    processEvents();
    EXPECT_EQ(notices.count(), 2);
    EXPECT_EQ(model.accountChangeNotice(), std::nullopt);
    EXPECT_EQ(ControlServer::statusReport(model, false).value(u"accountChangeNotice"),
              QJsonValue(QJsonValue::Null));
    EXPECT_EQ(model.dismissAccountChangeNotice(),
              ActionResult::note(QStringLiteral("There is no notice to dismiss.")));
    EXPECT_EQ(notices.count(), 2);
    EXPECT_EQ(model.signedInAs(), QStringLiteral("Signed in as other@example.test"));
}

TEST_F(AppModelActionsTest, ACancelledSignInEndsWithTheSignInServicesError) {
    AppModel& model = start({.signedIn = false});
    nextLoopWait();
    // A browser that never comes back.
    rig().openBrowser = [](const QUrl&) { return true; };
    const auto result = std::make_shared<std::optional<ActionResult>>();
    QCoro::Task<void> signingIn = keepResult(model.signIn(), result);
    waitUntil([&] { return model.auth().isWaitingForCallback(); });

    EXPECT_EQ(model.cancelSignIn(), ActionResult::note(QStringLiteral("Sign-in cancelled.")));
    waitUntil([&] { return signingIn.isReady(); });
    ASSERT_TRUE(*result);
    const QString cancelled = QStringLiteral("Sign-in was cancelled.");
    EXPECT_EQ(**result, ActionResult::failure(cancelled));
    EXPECT_EQ(model.auth().lastError(), cancelled);
    EXPECT_EQ(model.lastActionError(), std::nullopt) << "the sign-in's own error shows it";
}

TEST_F(AppModelActionsTest, AWriteTheSettingsRefuseIsAnErrorNotAThrow) {
    struct Case {
        const char* name;
        std::function<ActionResult(AppModel&)> action;
        std::string_view key;
    };
    const std::vector<Case> cases{
        {"mode", [](AppModel& model) { return model.setMode(tern::CollectionMode::withBodies); },
         tern::CollectionPreferences::modeKey},
        {"scope", [](AppModel& model) { return model.setScope(tern::ThreadScope::allThreads); },
         tern::CollectionPreferences::scopeKey},
        {"re-scan", [](AppModel& model) { return model.rescanFromBeginning(); },
         WatermarkStore::highKey},
        {"start at login", [](AppModel& model) { return model.setStartAtLogin(true); },
         AppModel::startAtLoginKey},
    };
    AppModel& model = start({.fullDiskAccess = false});
    nextLoopWait();
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // An action that succeeds clears the error of the case before.
        EXPECT_TRUE(model.resume().succeeded());
        breakSettings();
        QSignalSpy errorChanges(&model, &AppModel::lastActionErrorChanged);
        ActionResult result;
        EXPECT_NO_THROW(result = testCase.action(model));
        EXPECT_EQ(result, ActionResult::failure(failedWrite(testCase.key)));
        EXPECT_EQ(model.lastActionError(), result.error);
        EXPECT_EQ(errorChanges.count(), 1);
        repairSettings();
    }
    // The choices hold for this run; start at login, not stored, registered nothing.
    EXPECT_EQ(model.mode(), tern::CollectionMode::withBodies);
    EXPECT_FALSE(model.startAtLogin());
    EXPECT_TRUE(rig().loginItem.calls().empty());

    // The pause holds for the run as well, and the collector logs what it could not store.
    breakSettings();
    EXPECT_EQ(model.pause(), ActionResult::note(QStringLiteral("Collection paused.")));
    EXPECT_TRUE(model.collector().isPaused());
    repairSettings();
}

TEST_F(AppModelActionsTest, StartAtLoginRegistersOnceForEachChange) {
    using Calls = std::vector<std::string>;
    AppModel& model = start({.fullDiskAccess = false});
    nextLoopWait();
    RecordingLoginItem& loginItem = rig().loginItem;
    QSignalSpy changes(&model, &AppModel::startAtLoginChanged);
    EXPECT_FALSE(model.startAtLogin());

    // Each change calls the login item once; the same choice again calls nothing.
    EXPECT_EQ(model.setStartAtLogin(true), ActionResult{});
    EXPECT_EQ(model.setStartAtLogin(true), ActionResult{});
    EXPECT_TRUE(model.startAtLogin());
    EXPECT_TRUE(loginItem.isRegistered());
    EXPECT_EQ(SettingsStore(rig().settings.fileName()).boolean(AppModel::startAtLoginKey), true);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(loginItem.calls(), Calls{"register"});

    EXPECT_EQ(model.setStartAtLogin(false), ActionResult{});
    EXPECT_EQ(model.setStartAtLogin(false), ActionResult{});
    EXPECT_FALSE(model.startAtLogin());
    EXPECT_FALSE(loginItem.isRegistered());
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.at(1).at(0).toBool(), false);
    EXPECT_EQ(loginItem.calls(), (Calls{"register", "unregister"}));

    // A login item that cannot be written leaves the choice on and is only logged.
    loginItem.setSucceeds(false);
    EXPECT_EQ(model.setStartAtLogin(true), ActionResult{});
    EXPECT_TRUE(model.startAtLogin());
    EXPECT_FALSE(loginItem.isRegistered());
    EXPECT_EQ(model.lastActionError(), std::nullopt);
    EXPECT_EQ(loginItem.calls(), (Calls{"register", "unregister", "register"}));
    EXPECT_TRUE(
        logged(QStringLiteral("lifecycle"))
            .contains(QStringLiteral("start at login: the login item could not be registered")));
}

TEST_F(AppModelActionsTest, ThePagesOpenInTheBrowserOrSayThatTheyCouldNot) {
    AppModel& model = start({.fullDiskAccess = false});
    nextLoopWait();
    EXPECT_EQ(model.openBillingPage(), ActionResult{});
    EXPECT_EQ(model.openAccountPage(), ActionResult{});
    EXPECT_EQ(rig().openedURLs,
              (std::vector<QUrl>{QUrl(baseURL() + QStringLiteral("/dashboard/billing")),
                                 QUrl(baseURL())}));

    rig().browserOpens = false;
    const QString billing =
        QStringLiteral("The billing page could not be opened in the web browser.");
    EXPECT_EQ(model.openBillingPage(), ActionResult::failure(billing));
    EXPECT_EQ(model.lastActionError(), billing);
    const QString account =
        QStringLiteral("The account page could not be opened in the web browser.");
    EXPECT_EQ(model.openAccountPage(), ActionResult::failure(account));
    EXPECT_EQ(model.lastActionError(), account);
}

// --- what the views show ------------------------------------------------------------------------

TEST_F(AppModelActionsTest, EveryChangeOfWhatTheViewsShowReachesChanged) {
    AppModel& model = start({.fullDiskAccess = false});
    nextLoopWait();
    const std::vector<QObject*> services{&model.auth(), &model.collector(), &model.updater(),
                                         &model.cardWall(), &model.watermarks()};
    QSignalSpy changes(&model, &AppModel::changed);
    for (QObject* service : services) {
        const QMetaObject& meta = *service->metaObject();
        for (int index = meta.propertyOffset(); index < meta.propertyCount(); ++index) {
            const QMetaProperty property = meta.property(index);
            SCOPED_TRACE(std::string(meta.className()) + "::" + property.name());
            ASSERT_TRUE(property.hasNotifySignal()) << "a value the views read has no signal";
            processEvents();
            changes.clear();
            emitWithDefaultArguments(service, property.notifySignal());
            processEvents();
            EXPECT_GE(changes.count(), 1);
        }
    }
}

TEST_F(AppModelActionsTest, TheCountAndTheCursorsSignalRealChangesOnly) {
    AppModel& model = start({.fullDiskAccess = false});
    nextLoopWait();
    WatermarkStore& store = model.watermarks();
    QSignalSpy countChanges(&store, &WatermarkStore::messagesLast24hCountChanged);
    QSignalSpy watermarkChanges(&store, &WatermarkStore::watermarkChanged);
    QSignalSpy cursorChanges(&store, &WatermarkStore::backfillCursorChanged);
    QSignalSpy changes(&model, &AppModel::changed);

    store.setMessagesLast24hCount(12);
    EXPECT_EQ(countChanges.count(), 1);
    processEvents();
    EXPECT_GE(changes.count(), 1);

    // What a read already gives, written again, signals nothing.
    store.setMessagesLast24hCount(12);
    store.setWatermark(store.watermark());
    store.setBackfillCursor(store.backfillCursor());
    EXPECT_EQ(countChanges.count(), 1);
    EXPECT_EQ(watermarkChanges.count(), 0);
    EXPECT_EQ(cursorChanges.count(), 0);

    changes.clear();
    store.setBackfillCursor(40);
    EXPECT_EQ(cursorChanges.count(), 1);
    processEvents();
    EXPECT_GE(changes.count(), 1);
}

TEST_F(AppModelActionsTest, TheActivityLineFollowsTheCountInTheUsersLocale) {
    const QLocale before;
    AppModel& model = start({.fullDiskAccess = false});
    nextLoopWait();
    EXPECT_EQ(model.scanCountText(), QStringLiteral("No scans yet."));

    struct Case {
        QLocale locale;
        std::int64_t count;
        QString text;
    };
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    const std::vector<Case> cases{
        {english, 0, QStringLiteral("No messages scanned in the last 24 hours")},
        {english, 1, QStringLiteral("1 messages scanned in the last 24 hours")},
        {english, 1234, QStringLiteral("1,234 messages scanned in the last 24 hours")},
        {german, 1234567, QStringLiteral("1.234.567 messages scanned in the last 24 hours")},
    };
    model.watermarks().setMessagesLast24hAt(clock().wallNow());
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.count);
        QLocale::setDefault(testCase.locale);
        model.watermarks().setMessagesLast24hCount(testCase.count);
        EXPECT_EQ(model.scanCountText(), testCase.text);
    }
    QLocale::setDefault(before);
}

TEST_F(AppModelActionsTest, TheNewestScanErrorShowsOnlyWhileNothingBlocks) {
    const QString skipped = QStringLiteral("The fake scan was skipped.");
    for (const bool fullDiskAccess : {true, false}) {
        SCOPED_TRACE(fullDiskAccess);
        AppModel& model = start({.fullDiskAccess = fullDiskAccess});
        nextLoopWait();
        EXPECT_EQ(model.shownScanError(), std::nullopt);
        model.collector().recordAbort(skipped);
        EXPECT_EQ(model.shownScanError(),
                  fullDiskAccess ? std::optional<QString>(skipped) : std::nullopt);
    }
}

} // namespace
} // namespace testing
} // namespace vuvo
