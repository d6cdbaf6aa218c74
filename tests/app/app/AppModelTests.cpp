#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/auth/SessionStore.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/collection/WatermarkStore.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "core/messages/CollectionPreferences.h"
#include "core/sources/SourceTexts.h"
#include "tests/app/app/AppModelFixture.h"
#include "tests/app/support/AuthTesting.h"
#include "tests/app/support/BackendTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QSignalSpy>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vuvo {

void PrintTo(AppModel::StatusIcon icon, std::ostream* out) {
    *out << AppModel::toString(icon).toStdString();
}

namespace testing {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;
using Icon = AppModel::StatusIcon;

constexpr std::int64_t wallStart = 1700000000000;
// Where the card-wall monitor's probes read the billing state; only a probe asks there.
const std::string capStatePath = "/api/v1/billing/cap-state";
// The known handle as the backend's digest answers it: its match key.
const std::string knownMatchKey = "5555550101";

const QString signInReason = QStringLiteral("Sign in to start collecting.");
const QString wallReason = QStringLiteral("Paused until a payment method is on file.");
// A probe that says no without saying why: this platform's sentence for a missing database.
const QString diskReason = QString::fromUtf8(tern::SourceTexts::current().blockedReason());
const QString pausedReason = QStringLiteral("Collection is paused.");
const QString abortPrefix =
    QStringLiteral("Could not fetch the known-contact list, so this scan was skipped rather than "
                   "reporting a false empty result: ");

QString labelWith(const QString& suffix) {
    return displayName + QStringLiteral(": ") + suffix;
}

// A refusal the reference backend gives no other way: an upload that is not worth retrying.
DevServer::Fault refusedUpload() {
    return DevServer::Fault{.status = 400,
                            .body = AppModelTest::envelope("The batch was refused.")};
}

std::vector<Clock::Duration> waitsOf(std::initializer_list<std::chrono::seconds> waits) {
    return {waits.begin(), waits.end()};
}

// --- the scan loop ------------------------------------------------------------------------------

TEST_F(AppModelTest, SignedOutNoScanRunsAndTheLoopChecksEveryThirtySeconds) {
    AppModel& model = start({.signedIn = false});
    ASSERT_FALSE(model.auth().isSignedIn());

    for (int check = 0; check < 4; ++check) {
        EXPECT_EQ(passLoopWait(), Clock::Duration(30s));
    }
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(model.blockedReason(), signInReason);
    EXPECT_TRUE(model.collector().history().isEmpty());
    // Signed out, not even the card wall is probed.
    EXPECT_EQ(server().received().size(), 0u);
}

TEST_F(AppModelTest, SignedOutTheIconFlashesOnItsBeats) {
    AppModel& model = start({.signedIn = false});
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    ASSERT_TRUE(model.isFlashRunning());
    QSignalSpy flashes(&model, &AppModel::attentionFlashOnChanged);

    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_FALSE(model.attentionFlashOn());
        EXPECT_EQ(model.statusIcon(), Icon::brand);
        advance(2400ms - 1ms);
        EXPECT_FALSE(model.attentionFlashOn()) << "cycle " << cycle;
        advance(1ms);
        EXPECT_TRUE(model.attentionFlashOn()) << "cycle " << cycle;
        EXPECT_EQ(model.statusIcon(), Icon::attention);
        advance(800ms - 1ms);
        EXPECT_TRUE(model.attentionFlashOn()) << "cycle " << cycle;
        advance(1ms);
    }
    EXPECT_FALSE(model.attentionFlashOn());
    EXPECT_EQ(flashes.count(), 6);
    EXPECT_EQ(clock().now(), Clock::Duration(9600ms));
}

TEST_F(AppModelTest, WithReducedMotionTheAlertIconShowsSteadily) {
    AppModel& model = start({.signedIn = false, .reduceMotion = true});
    EXPECT_EQ(passLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_FALSE(model.isFlashRunning());
    EXPECT_FALSE(model.attentionFlashOn());
    EXPECT_EQ(model.statusIcon(), Icon::brandAlert);
    // Only the loop ever waited: no beat was started.
    EXPECT_EQ(clock().sleepLog(), loopWaits());

    // The desktop turns the setting off: the flash starts on its first beat.
    rig().setup.reduceMotion = false;
    model.reduceMotionChanged();
    EXPECT_TRUE(model.isFlashRunning());
    advance(2400ms);
    EXPECT_TRUE(model.attentionFlashOn());

    rig().setup.reduceMotion = true;
    model.reduceMotionChanged();
    EXPECT_FALSE(model.isFlashRunning());
    EXPECT_FALSE(model.attentionFlashOn());
    EXPECT_EQ(model.statusIcon(), Icon::brandAlert);
}

TEST_F(AppModelTest, SigningInLaterProbesTheAccountAndScansAtOnce) {
    AppModel& model = start({.signedIn = false});
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    // A new monitor probes at its first settle anyway; clear that so the sign-in's own doing shows.
    model.cardWall().setProbeForced(false);
    const Clock::Duration signedInAt = clock().now();

    FakeBrowser browser(m_network);
    browser.deliverTo(model.auth());
    rig().openBrowser = browser.opener();
    server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, m_account, {}});
    run(model.auth().signIn());
    server().setLinkMode(DevServer::LinkMode{});
    ASSERT_TRUE(model.auth().isSignedIn());

    // The loop does not sleep out the rest of its 30 seconds: the sign-in ends the wait, the
    // forced probe looks at the account and the first scan runs.
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(clock().now(), signedInAt);
    EXPECT_EQ(requests(capStatePath), 1u);
    EXPECT_FALSE(model.cardWall().probeForced());
    EXPECT_EQ(model.blockedReason(), std::nullopt);
    EXPECT_FALSE(model.isFlashRunning());
    EXPECT_EQ(requests(digestPath), 1u);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
    EXPECT_EQ(loopWaits(), waitsOf({30s, 900s}));
}

TEST_F(AppModelTest, SignedInAScanUploadsAndTheLoopWaitsFifteenMinutes) {
    AppModel& model = start();
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_TRUE(model.auth().isSignedIn());
    EXPECT_EQ(model.blockedReason(), std::nullopt);
    EXPECT_EQ(requests(digestPath), 1u);
    EXPECT_EQ(requests(ingestPath), 1u);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
    ASSERT_EQ(model.collector().history().size(), 1);
    EXPECT_EQ(model.collector().history().front().error, std::nullopt);
    EXPECT_EQ(model.collector().history().front().uploaded, knownMessages);
    EXPECT_EQ(model.consecutiveFailures(), 0);
    EXPECT_EQ(model.knownHandleHints(), std::unordered_set<std::string>{knownMatchKey});
    // The first iteration settled the card wall with a probe of the account.
    EXPECT_GE(requests(profilePath), 1u);

    // The next scans come a quarter of an hour apart.
    advance(900s - 1ms);
    EXPECT_EQ(requests(digestPath), 1u);
    advance(1ms);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(requests(digestPath), 2u);
    EXPECT_EQ(model.collector().history().size(), 2);
    EXPECT_EQ(model.consecutiveFailures(), 0);
}

TEST_F(AppModelTest, AtLaunchTheLoopWaitsForTheStoredSessionAndThenScansAtOnce) {
    AppModel& model = start({.keychainAnswersLate = true});
    processEvents();
    ASSERT_EQ(rig().keychain.heldReads(), 1u);
    // Until the keychain has answered, nothing is known of the account: the loop has begun no
    // wait and asked nothing, and the icon does not call for a sign-in.
    EXPECT_FALSE(model.loopSleeping());
    EXPECT_TRUE(loopWaits().empty());
    EXPECT_EQ(server().received().size(), 0u);
    EXPECT_FALSE(model.needsAttention());
    EXPECT_FALSE(model.isFlashRunning());

    rig().keychain.releaseReads();
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_TRUE(model.auth().isSignedIn());
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
    // The first scan ran as soon as the session was there, not a blocked wait later.
    EXPECT_EQ(loopWaits(), waitsOf({900s}));
    EXPECT_EQ(clock().now(), Clock::Duration::zero());
    EXPECT_FALSE(model.isFlashRunning());
}

TEST_F(AppModelTest, AtLaunchWithNoStoredSessionTheLoopWaitsForASignInOnceTheKeychainAnswers) {
    AppModel& model = start({.signedIn = false, .keychainAnswersLate = true});
    processEvents();
    ASSERT_EQ(rig().keychain.heldReads(), 1u);
    EXPECT_TRUE(loopWaits().empty());
    EXPECT_FALSE(model.isFlashRunning());

    rig().keychain.releaseReads();
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_FALSE(model.auth().isSignedIn());
    EXPECT_EQ(model.blockedReason(), signInReason);
    EXPECT_TRUE(model.needsAttention());
    EXPECT_TRUE(model.isFlashRunning());
    EXPECT_EQ(server().received().size(), 0u);
}

TEST_F(AppModelTest, AfterEveryScanTheRecentLogGoesToTheDiagnostics) {
    fault(ingestPath, refusedUpload());
    AppModel& model = start();
    // A failed scan sends its diagnostics too.
    EXPECT_EQ(nextLoopWait(), Clock::Duration(60s));
    EXPECT_EQ(requests(diagnosticsPath), 1u);
    const std::size_t afterFailure = diagnosticLines().size();
    EXPECT_GT(afterFailure, 0u);

    advance(60s);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(model.consecutiveFailures(), 0);
    EXPECT_EQ(requests(diagnosticsPath), 2u);
    const std::vector<std::string> lines = diagnosticLines();
    EXPECT_GT(lines.size(), afterFailure);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("] "), std::string::npos) << line;
        // The known handle is never part of what leaves the machine in the log.
        EXPECT_EQ(line.find(knownMatchKey), std::string::npos) << line;
    }
    // The lines of this run's log, in the order they were written.
    bool sawCollector = false;
    for (const std::string& line : lines) {
        sawCollector = sawCollector || line.find("[collector] ") != std::string::npos;
    }
    EXPECT_TRUE(sawCollector);
}

struct BackOffCase {
    const char* name;
    int failures;
    std::vector<Clock::Duration> waits;
};

void PrintTo(const BackOffCase& backOff, std::ostream* out) {
    *out << backOff.name;
}

class AppModelBackOffTest : public AppModelTest,
                            public ::testing::WithParamInterface<BackOffCase> {};

TEST_P(AppModelBackOffTest, FailuresInARowBackOffThenASuccessWaitsTheFullInterval) {
    const BackOffCase& backOff = GetParam();
    fault(ingestPath, refusedUpload(), backOff.failures);
    AppModel& model = start();

    for (std::size_t scan = 0; scan < backOff.waits.size(); ++scan) {
        EXPECT_EQ(passLoopWait(), backOff.waits[scan]) << "after scan " << scan + 1;
        const std::int64_t failures =
            std::cmp_less(scan, backOff.failures) ? static_cast<std::int64_t>(scan) + 1 : 0;
        EXPECT_EQ(model.consecutiveFailures(), failures) << "after scan " << scan + 1;
    }
    EXPECT_EQ(model.collector().history().size(), static_cast<qsizetype>(backOff.waits.size()));
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
}

INSTANTIATE_TEST_SUITE_P(
    , AppModelBackOffTest,
    ::testing::Values(BackOffCase{"three", 3, waitsOf({60s, 120s, 240s, 900s})},
                      BackOffCase{"seven", 7,
                                  waitsOf({60s, 120s, 240s, 300s, 300s, 300s, 300s, 900s})}),
    [](const ::testing::TestParamInfo<BackOffCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(AppModelTest, AScanThatRecordsNoSummaryLeavesTheFailureCount) {
    fault(ingestPath, refusedUpload());
    AppModel& model = start();
    ASSERT_EQ(passLoopWait(), Clock::Duration(60s));
    ASSERT_EQ(model.consecutiveFailures(), 1);

    // The loop's next scan waits to resend a batch the backend could not take...
    setRunThroughPauses(false);
    fault(ingestPath, DevServer::Fault{.status = 503});
    waitUntil([&] {
        return model.collector().isScanning() && !clock().sleepLog().empty() &&
               clock().sleepLog().back() == Clock::Duration(5s);
    });
    // ... while another scan is asked for: the collector runs none and records nothing.
    const QUuid newest = model.collector().history().front().id;
    const std::size_t diagnostics = requests(diagnosticsPath);
    run(model.performScan());
    EXPECT_EQ(requests(diagnosticsPath), diagnostics) << "a scan that did not run sends nothing";
    EXPECT_EQ(model.collector().history().size(), 1);
    EXPECT_EQ(model.collector().history().front().id, newest);
    EXPECT_EQ(model.consecutiveFailures(), 1);
    EXPECT_TRUE(model.collector().isScanning());

    // The resent batch goes through: the loop's scan ends cleanly.
    setRunThroughPauses(true);
    advance(5s);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(model.consecutiveFailures(), 0);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
}

TEST_F(AppModelTest, AScanPausedBeforeItBeganSendsNoDiagnostics) {
    AppModel& model = start();
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    const std::size_t diagnostics = requests(diagnosticsPath);
    ASSERT_EQ(diagnostics, 1u);

    // The user pauses while "scan now" fetches the known-contact list: the collector runs no scan.
    QCoro::Task<void> scanning = model.performScan();
    model.collector().pause();
    run(std::move(scanning));
    EXPECT_EQ(requests(digestPath), 2u);
    EXPECT_EQ(model.collector().history().size(), 1);
    EXPECT_EQ(requests(diagnosticsPath), diagnostics);
    EXPECT_EQ(model.consecutiveFailures(), 0);
}

TEST_F(AppModelTest, AScanNowWhileTheLoopScansDoesNotCountTheLoopsFailureAgain) {
    // The loop's scan waits to resend its batch...
    fault(ingestPath, DevServer::Fault{.status = 503});
    setRunThroughPauses(false);
    AppModel& model = start();
    waitUntil([&] {
        return model.collector().isScanning() && !clock().sleepLog().empty() &&
               clock().sleepLog().back() == Clock::Duration(5s);
    });
    // "Scan now" meanwhile finds the collector busy. Anything it still sent would be answered
    // late, so that the loop's scan ends while it waits.
    fault(diagnosticsPath, DevServer::Fault{.delay = 2s});
    QCoro::Task<void> scanNow = model.performScan();
    waitUntil([&] { return scanNow.isReady() || requests(diagnosticsPath) > 0; });
    // The loop's scan resends its batch, which the backend now refuses for good.
    server().clearFaults();
    fault(ingestPath, refusedUpload());
    advance(5s);
    run(std::move(scanNow));

    EXPECT_EQ(nextLoopWait(), Clock::Duration(60s));
    ASSERT_EQ(model.collector().history().size(), 1);
    EXPECT_TRUE(model.collector().history().front().error);
    EXPECT_EQ(model.consecutiveFailures(), 1) << "one failed scan, one step of the back-off";
}

// --- the card wall ------------------------------------------------------------------------------

TEST_F(AppModelTest, ACardWallOnTheHintFetchPausesWithoutScanningOrCounting) {
    fault(ingestPath, refusedUpload());
    AppModel& model = start();
    ASSERT_EQ(nextLoopWait(), Clock::Duration(60s));
    ASSERT_EQ(model.consecutiveFailures(), 1);
    const std::size_t uploads = requests(ingestPath);
    const std::size_t diagnostics = requests(diagnosticsPath);

    server().setCardWall(m_account, "trial_expired", wallStart);
    advance(60s);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    ASSERT_TRUE(model.cardWall().state().wall);
    EXPECT_TRUE(model.cardWall().state().refusedAt);
    EXPECT_EQ(model.blockedReason(), wallReason);
    EXPECT_EQ(requests(digestPath), 2u);
    EXPECT_EQ(requests(ingestPath), uploads);
    EXPECT_EQ(requests(diagnosticsPath), diagnostics);
    EXPECT_EQ(model.collector().history().size(), 1);
    EXPECT_EQ(model.consecutiveFailures(), 1);

    // Walled, the loop only settles the wall and never scans.
    advance(30s);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(requests(digestPath), 2u);
    EXPECT_TRUE(model.cardWall().state().wall);
}

TEST_F(AppModelTest, AnUploadRefusedByTheCardWallPausesAndSendsNoDiagnostics) {
    fault(ingestPath, refusedUpload());
    AppModel& model = start();
    ASSERT_EQ(nextLoopWait(), Clock::Duration(60s));
    ASSERT_EQ(model.consecutiveFailures(), 1);
    const std::size_t diagnostics = requests(diagnosticsPath);
    ASSERT_EQ(diagnostics, 1u);

    fault(ingestPath,
          DevServer::Fault{.status = 403,
                           .body = envelope("card_required: tokens_exhausted", "card_required")});
    advance(60s);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    ASSERT_EQ(model.collector().history().size(), 2);
    EXPECT_TRUE(model.collector().history().front().cardRequired);
    EXPECT_TRUE(model.cardWall().state().wall);
    // A refusal is not a failure: it ends the run of failures.
    EXPECT_EQ(model.consecutiveFailures(), 0);
    EXPECT_EQ(requests(diagnosticsPath), diagnostics);
    EXPECT_EQ(storedRecords(), 0u);
}

TEST_F(AppModelTest, OpeningTheMenuWhenTheWallHasClearedScansAtOnce) {
    server().setCardWall(m_account, "card_lost", wallStart);
    AppModel& model = start();
    ASSERT_EQ(passLoopWait(), Clock::Duration(30s));
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    ASSERT_TRUE(model.cardWall().state().wall);
    EXPECT_EQ(requests(digestPath), 0u);
    EXPECT_EQ(requests(profilePath), 1u);

    // Still walled: the menu's probe changes nothing.
    run(model.menuOpened());
    EXPECT_EQ(requests(profilePath), 2u);
    EXPECT_TRUE(model.cardWall().state().wall);
    EXPECT_TRUE(model.loopSleeping());
    EXPECT_EQ(requests(digestPath), 0u);

    // Within the menu's throttle nothing is asked; once it has passed, the cleared wall restarts
    // the loop without waiting out its 30 seconds.
    server().clearCardWall(m_account);
    run(model.menuOpened());
    EXPECT_EQ(requests(profilePath), 2u);
    advance(30s);
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    const Clock::Duration openedAt = clock().now();
    run(model.menuOpened());
    EXPECT_FALSE(model.cardWall().state().wall);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
    // No time passed: the scan did not wait for the loop's next turn.
    EXPECT_EQ(clock().now(), openedAt);

    // Unwalled, opening the menu asks nothing.
    const std::size_t probes = requests(profilePath);
    run(model.menuOpened());
    EXPECT_EQ(requests(profilePath), probes);
    EXPECT_TRUE(model.loopSleeping());
}

TEST_F(AppModelTest, AScanOutsideTheLoopRefusedByTheCardWallWakesTheLoop) {
    AppModel& model = start();
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    const std::size_t probes = requests(profilePath);

    // "Scan now" while the loop sleeps out its quarter of an hour meets the wall: the loop must
    // not sleep on, or the wall's end would be noticed only after that wait and the monitor's
    // poll interval on top of it.
    server().setCardWall(m_account, "card_lost", wallStart);
    run(model.performScan());
    EXPECT_TRUE(model.cardWall().state().wall);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(requests(profilePath), probes + 1);
    EXPECT_FALSE(model.cardWall().probeForced());
    EXPECT_TRUE(model.loopSleeping());
}

TEST_F(AppModelTest, WakingWhileWalledProbesTheAccountAtTheNextSettle) {
    server().setCardWall(m_account, "card_lost", wallStart);
    AppModel& model = start();
    ASSERT_EQ(passLoopWait(), Clock::Duration(30s));
    ASSERT_TRUE(model.cardWall().state().wall);
    EXPECT_FALSE(model.cardWall().probeForced());
    const std::size_t probes = requests(profilePath);

    // Walled, the next probe would be a quarter of an hour after the last one.
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(requests(profilePath), probes);

    rig().wakeMonitor.wake();
    EXPECT_TRUE(model.cardWall().probeForced());
    advance(30s);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(requests(profilePath), probes + 1);
    EXPECT_FALSE(model.cardWall().probeForced());
}

TEST_F(AppModelTest, WakingUnwalledForcesNoProbe) {
    AppModel& model = start();
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    ASSERT_FALSE(model.cardWall().probeForced());
    rig().wakeMonitor.wake();
    EXPECT_FALSE(model.cardWall().probeForced());
}

TEST_F(AppModelTest, TheLoginSwitchRegistersAndUnregistersTheLoginItem) {
    AppModel& model = start();
    ASSERT_FALSE(rig().loginItem.isRegistered());

    model.registerLoginItem();
    EXPECT_TRUE(rig().loginItem.isRegistered());
    model.unregisterLoginItem();
    EXPECT_FALSE(rig().loginItem.isRegistered());
    EXPECT_EQ(rig().loginItem.calls(), (std::vector<std::string>{"register", "unregister"}));
}

TEST_F(AppModelTest, TheBillingPageOpensAndTheWallIsPolledFast) {
    AppModel& model = start();
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    model.openBillingPage();
    ASSERT_EQ(rig().openedURLs.size(), 1u);
    EXPECT_EQ(rig().openedURLs.front(), QUrl(baseURL() + QStringLiteral("/dashboard/billing")));
    EXPECT_EQ(model.cardWall().fastPollUntil(), clock().wallNow() + std::chrono::seconds(900));
}

// --- the known-contact list ---------------------------------------------------------------------

TEST_F(AppModelTest, AFailedHintFetchSkipsAKnownContactsScan) {
    fault(digestPath, DevServer::Fault{.status = 503, .body = envelope("The digest is offline.")});
    AppModel& model = start();
    ASSERT_EQ(model.scope(), tern::ThreadScope::knownContactsOnly);

    EXPECT_EQ(nextLoopWait(), Clock::Duration(60s));
    ASSERT_EQ(model.collector().history().size(), 1);
    const QString expected = abortPrefix + QStringLiteral("The digest is offline.");
    EXPECT_EQ(model.collector().history().front().error, expected);
    EXPECT_EQ(model.consecutiveFailures(), 1);
    EXPECT_EQ(requests(ingestPath), 0u);
    EXPECT_EQ(requests(diagnosticsPath), 0u);
    EXPECT_TRUE(model.knownHandleHints().empty());
    EXPECT_EQ(
        logged(QStringLiteral("collector")).count(QStringLiteral("scan skipped: ") + expected), 1);

    // The list comes back: the next scan runs.
    advance(60s);
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(model.consecutiveFailures(), 0);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
}

TEST_F(AppModelTest, AFailedHintFetchKeepsTheOldHintsForAnAllThreadsScan) {
    AppModel& model = start({}, [](tern::Defaults& settings) {
        tern::CollectionPreferences(settings).setScope(tern::ThreadScope::allThreads);
    });
    ASSERT_EQ(model.scope(), tern::ThreadScope::allThreads);
    ASSERT_EQ(passLoopWait(), Clock::Duration(900s));
    ASSERT_EQ(model.knownHandleHints(), std::unordered_set<std::string>{knownMatchKey});
    const ContactBridge::Availability availability = model.contactsAvailability();

    server().setKnownHandles(m_account, {"+15555550199"});
    fault(digestPath, DevServer::Fault{.status = 503, .body = envelope("The digest is offline.")});
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    ASSERT_EQ(model.collector().history().size(), 2);
    EXPECT_EQ(model.collector().history().front().error, std::nullopt);
    EXPECT_EQ(model.consecutiveFailures(), 0);
    EXPECT_EQ(model.knownHandleHints(), std::unordered_set<std::string>{knownMatchKey});
    EXPECT_EQ(model.contactsAvailability(), availability);
    EXPECT_EQ(requests(diagnosticsPath), 2u);
}

TEST_F(AppModelTest, AnExpiredSessionSignsOutAndTheLoopWaitsForASignIn) {
    AppModel& model = start();
    ASSERT_EQ(passLoopWait(), Clock::Duration(900s));

    server().revokeSessions(m_account);
    // The scan under way when the backend ended the session counts as a failed one.
    EXPECT_EQ(passLoopWait(), Clock::Duration(60s));
    EXPECT_FALSE(model.auth().isSignedIn());
    EXPECT_EQ(model.blockedReason(), signInReason);
    EXPECT_TRUE(model.cardWall().probeForced());
    const std::size_t asked = server().received().size();

    for (int check = 0; check < 3; ++check) {
        EXPECT_EQ(passLoopWait(), Clock::Duration(30s));
    }
    EXPECT_EQ(server().received().size(), asked);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
}

TEST_F(AppModelTest, AfterASignOutTheKeychainDidNotCompleteTheNextStartStaysSignedOut) {
    // The last run signed out, but its keychain kept the session.
    AppModel& model = start({}, [](tern::Defaults& settings) {
        settings.setBoolean(SessionStore::Key::signedOut, true);
    });

    EXPECT_FALSE(model.auth().isSignedIn());
    EXPECT_EQ(model.blockedReason(), signInReason);
    EXPECT_TRUE(rig().keychain.items().isEmpty());
    EXPECT_EQ(passLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(requests(digestPath), 0u);
}

// --- prompts and settings -----------------------------------------------------------------------

TEST_F(AppModelTest, WithADebuggerAttachedContactsAreNotAskedFor) {
    AppModel& model = start({.debuggerAttached = true, .contactsAnswer = true});
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));

    run(model.requestContactsAccess());
    EXPECT_EQ(rig().addressBook->timesAsked(), 0);
    EXPECT_EQ(model.contactsAvailability(), ContactBridge::Availability::notDetermined);
    const QStringList lines = logged(QStringLiteral("collector"));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(
        lines.back().startsWith(QStringLiteral("not requesting Contacts: a debugger is attached")))
        << lines.back().toStdString();
    EXPECT_EQ(model.collector().history().size(), 1);
}

TEST_F(AppModelTest, ContactsGrantedRescansTheWholeHistory) {
    AppModel& model = start({.contactsAnswer = true});
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    ASSERT_EQ(requests(ingestPath), 1u);
    const std::size_t sleeps = clock().sleepLog().size();
    const Clock::Duration askedAt = clock().now();

    run(model.requestContactsAccess());
    EXPECT_EQ(rig().addressBook->timesAsked(), 1);
    EXPECT_EQ(model.contactsAvailability(), ContactBridge::Availability::granted);
    // The rescan came at once, not at the loop's next turn.
    EXPECT_EQ(clock().now(), askedAt + Clock::Duration(250ms));
    // The prompt came after a short pause.
    ASSERT_GT(clock().sleepLog().size(), sleeps);
    EXPECT_EQ(clock().sleepLog()[sleeps], Clock::Duration(250ms));
    // The rewound cursors send the whole history again.
    ASSERT_EQ(model.collector().history().size(), 2);
    EXPECT_EQ(model.collector().history().front().error, std::nullopt);
    EXPECT_EQ(model.collector().history().front().uploaded, knownMessages);
    EXPECT_EQ(requests(ingestPath), 2u);
    EXPECT_TRUE(model.loopSleeping());
}

TEST_F(AppModelTest, AShutdownDuringThePauseBeforeTheContactsQuestionEndsTheRequest) {
    AppModel& model = start({.contactsAnswer = true});
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    ASSERT_TRUE(model.watermarks().backfillDone());
    setRunThroughPauses(false);

    QCoro::Task<void> asking = model.requestContactsAccess();
    ASSERT_EQ(clock().sleepLog().back(), Clock::Duration(250ms));
    run(model.shutdown());
    run(std::move(asking));

    // Nothing more happened: no question, no rewind, no scan.
    EXPECT_EQ(rig().addressBook->timesAsked(), 0);
    EXPECT_EQ(model.contactsAvailability(), ContactBridge::Availability::notDetermined);
    EXPECT_TRUE(model.watermarks().backfillDone());
    EXPECT_EQ(model.collector().history().size(), 1);
    EXPECT_EQ(requests(ingestPath), 1u);
}

TEST_F(AppModelTest, ContactsRefusedIsNotedAndNothingIsRescanned) {
    AppModel& model = start({.contactsAnswer = false});
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));

    run(model.requestContactsAccess());
    EXPECT_EQ(rig().addressBook->timesAsked(), 1);
    EXPECT_EQ(model.contactsAvailability(), ContactBridge::Availability::denied);
    const QStringList lines = logged(QStringLiteral("collector"));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.back().startsWith(
        QStringLiteral("Contacts request did not grant access and macOS showed no prompt.")))
        << lines.back().toStdString();
    EXPECT_EQ(model.collector().history().size(), 1);
    EXPECT_EQ(requests(ingestPath), 1u);
}

TEST_F(AppModelTest, ModeAndScopeAreStoredInTheSettings) {
    AppModel& model = start({}, [](tern::Defaults& settings) {
        tern::CollectionPreferences(settings).setMode(tern::CollectionMode::metadataOnly);
    });
    EXPECT_EQ(model.mode(), tern::CollectionMode::metadataOnly);
    EXPECT_EQ(model.scope(), tern::ThreadScope::knownContactsOnly);
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    // The first scan ran with the stored choice: no message text left the machine.
    ASSERT_EQ(model.collector().history().size(), 1);
    EXPECT_EQ(model.collector().history().front().mode, tern::CollectionMode::metadataOnly);
    for (const nlohmann::json& record : server().storedRecords(m_account)) {
        EXPECT_FALSE(record.contains("body"));
    }

    QSignalSpy modes(&model, &AppModel::modeChanged);
    QSignalSpy scopes(&model, &AppModel::scopeChanged);
    model.setMode(tern::CollectionMode::withBodies);
    model.setScope(tern::ThreadScope::allThreads);
    EXPECT_EQ(model.mode(), tern::CollectionMode::withBodies);
    EXPECT_EQ(model.scope(), tern::ThreadScope::allThreads);
    EXPECT_EQ(modes.count(), 1);
    EXPECT_EQ(scopes.count(), 1);

    // Read back from the file, as the next launch does, once the writes are on disk.
    rig().settings.flush();
    SettingsStore reread(rig().settings.fileName());
    const tern::CollectionPreferences stored(reread);
    EXPECT_EQ(stored.mode(), tern::CollectionMode::withBodies);
    EXPECT_EQ(stored.scope(), tern::ThreadScope::allThreads);
    EXPECT_EQ(reread.string(std::string(tern::CollectionPreferences::scopeKey)), "allThreads");
}

TEST_F(AppModelTest, FullDiskAccessGrantedLaterStartsScanning) {
    AppModel& model = start({.fullDiskAccess = false});
    ASSERT_EQ(passLoopWait(), Clock::Duration(30s));
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(model.blockedReason(), diskReason);
    EXPECT_TRUE(model.isFlashRunning());
    EXPECT_EQ(requests(digestPath), 0u);

    // Asking again with nothing changed changes nothing.
    run(model.refreshPermissions());
    EXPECT_FALSE(model.hasFullDiskAccess());
    EXPECT_TRUE(model.isFlashRunning());

    rig().setup.fullDiskAccess = true;
    QSignalSpy granted(&model, &AppModel::hasFullDiskAccessChanged);
    run(model.refreshPermissions());
    EXPECT_TRUE(model.hasFullDiskAccess());
    EXPECT_EQ(granted.count(), 1);
    EXPECT_FALSE(model.isFlashRunning());
    EXPECT_FALSE(model.attentionFlashOn());
    EXPECT_EQ(model.blockedReason(), std::nullopt);

    // The loop does not sleep out the rest of its 30 seconds.
    const Clock::Duration grantedAt = clock().now();
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(clock().now(), grantedAt);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
}

TEST_F(AppModelTest, LiftingThePauseScansAtOnce) {
    AppModel& model = start({}, [](tern::Defaults& settings) {
        settings.setBoolean(CollectorService::pausedKey, true);
    });
    ASSERT_EQ(passLoopWait(), Clock::Duration(30s));
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    EXPECT_EQ(model.blockedReason(), pausedReason);
    EXPECT_EQ(requests(digestPath), 0u);

    const Clock::Duration resumedAt = clock().now();
    model.collector().resume();
    EXPECT_EQ(nextLoopWait(), Clock::Duration(900s));
    EXPECT_EQ(clock().now(), resumedAt);
    EXPECT_EQ(model.blockedReason(), std::nullopt);
    EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
}

// --- the status icon, its label and the blocking reason -----------------------------------------

struct StatusCase {
    const char* name;
    ModelSetup setup;
    bool walled = false;
    bool pausedByUser = false;
    // A scan is under way (waiting to resend a batch) when the state is read.
    bool scanning = false;
    bool updateReady = false;
    // Move the flash into its attention beat first.
    bool attentionBeat = false;

    Icon icon;
    // Appended to the display name after ": "; none: the display name alone.
    std::optional<QString> label;
    std::optional<QString> reason;
    bool flashing = false;
};

const QString scanningLabel = QStringLiteral("scanning");
const QString wallLabel = QStringLiteral("paused until a payment method is on file");
const QString pausedLabel = QStringLiteral("collection paused");
const QString updateLabel = QStringLiteral("an update is ready to install");

const std::vector<StatusCase> statusCases{
    {.name = "signed out, plain beat",
     .setup = {.signedIn = false},
     .icon = Icon::brand,
     .label = std::nullopt,
     .reason = signInReason,
     .flashing = true},
    {.name = "signed out, attention beat",
     .setup = {.signedIn = false},
     .attentionBeat = true,
     .icon = Icon::attention,
     .label = signInReason,
     .reason = signInReason,
     .flashing = true},
    {.name = "signed out, reduced motion",
     .setup = {.signedIn = false, .reduceMotion = true},
     .icon = Icon::brandAlert,
     .label = signInReason,
     .reason = signInReason},
    {.name = "signed out and no Full Disk Access",
     .setup = {.signedIn = false, .fullDiskAccess = false},
     .attentionBeat = true,
     .icon = Icon::attention,
     .label = signInReason,
     .reason = signInReason,
     .flashing = true},
    {.name = "no Full Disk Access, plain beat",
     .setup = {.fullDiskAccess = false},
     .icon = Icon::brand,
     .label = std::nullopt,
     .reason = diskReason,
     .flashing = true},
    {.name = "no Full Disk Access, attention beat",
     .setup = {.fullDiskAccess = false},
     .attentionBeat = true,
     .icon = Icon::attention,
     .label = diskReason,
     .reason = diskReason,
     .flashing = true},
    {.name = "no Full Disk Access, reduced motion",
     .setup = {.fullDiskAccess = false, .reduceMotion = true},
     .icon = Icon::brandAlert,
     .label = diskReason,
     .reason = diskReason},
    {.name = "walled",
     .walled = true,
     .icon = Icon::paused,
     .label = wallLabel,
     .reason = wallReason},
    {.name = "walled without Full Disk Access",
     .setup = {.fullDiskAccess = false},
     .walled = true,
     .icon = Icon::paused,
     .label = wallLabel,
     .reason = wallReason},
    {.name = "scanning",
     .scanning = true,
     .icon = Icon::scanning,
     .label = scanningLabel,
     .reason = std::nullopt},
    {.name = "scanning while the wall comes up",
     .walled = true,
     .scanning = true,
     .icon = Icon::scanning,
     .label = scanningLabel,
     .reason = wallReason},
    {.name = "paused by the user",
     .pausedByUser = true,
     .icon = Icon::paused,
     .label = pausedLabel,
     .reason = pausedReason},
    {.name = "paused by the user without Full Disk Access",
     .setup = {.fullDiskAccess = false},
     .pausedByUser = true,
     .icon = Icon::paused,
     .label = pausedLabel,
     .reason = diskReason},
    {.name = "paused by the user and walled",
     .walled = true,
     .pausedByUser = true,
     .icon = Icon::paused,
     .label = wallLabel,
     .reason = wallReason},
    {.name = "healthy", .icon = Icon::brand, .label = std::nullopt, .reason = std::nullopt},
    {.name = "update ready",
     .updateReady = true,
     .icon = Icon::brandAlert,
     .label = updateLabel,
     .reason = std::nullopt},
    {.name = "update ready, signed out",
     .setup = {.signedIn = false},
     .updateReady = true,
     .attentionBeat = true,
     .icon = Icon::attention,
     .label = signInReason,
     .reason = signInReason,
     .flashing = true},
    {.name = "update ready, no Full Disk Access, reduced motion",
     .setup = {.fullDiskAccess = false, .reduceMotion = true},
     .updateReady = true,
     .icon = Icon::brandAlert,
     .label = diskReason,
     .reason = diskReason},
};

TEST_F(AppModelTest, StatusIconLabelAndBlockingReason) {
    for (const StatusCase& status : statusCases) {
        SCOPED_TRACE(status.name);
        server().clearCardWall(m_account);
        server().clearFaults();
        if (status.walled && !status.scanning) {
            server().setCardWall(m_account, "trial_expired", wallStart);
        }
        if (status.scanning) {
            // The scan waits to resend its first batch until the clock moves on.
            fault(ingestPath, DevServer::Fault{.status = 503});
            setRunThroughPauses(false);
        }
        AppModel& model = start(status.setup, [&](tern::Defaults& settings) {
            settings.setBoolean(CollectorService::pausedKey, status.pausedByUser);
        });

        if (status.scanning) {
            waitUntil([&] {
                return model.collector().isScanning() && !clock().sleepLog().empty() &&
                       clock().sleepLog().back() == Clock::Duration(5s);
            });
            if (status.walled) {
                // Another scan asked for meanwhile meets the wall at the hint fetch.
                server().setCardWall(m_account, "trial_expired", wallStart);
                run(model.performScan());
                ASSERT_TRUE(model.cardWall().state().wall);
            }
        } else {
            nextLoopWait();
        }
        if (status.updateReady) {
            // The update checker's reminder arrives on a thread of its own.
            ASSERT_TRUE(model.updater().hasController());
            std::thread reminder([&] { model.updater().willHandleShowingUpdate(false); });
            reminder.join();
            waitUntil([&] { return model.updater().updateAwaitingAttention(); });
        }
        if (status.attentionBeat) {
            advance(2400ms);
        }
        processEvents();

        EXPECT_EQ(model.statusIcon(), status.icon);
        EXPECT_EQ(model.statusAccessibilityLabel(),
                  status.label ? labelWith(*status.label) : displayName);
        EXPECT_EQ(model.blockedReason(), status.reason);
        EXPECT_EQ(model.isFlashRunning(), status.flashing);
        EXPECT_EQ(model.needsAttention(), !status.setup.signedIn || !status.setup.fullDiskAccess);
        setRunThroughPauses(true);
        stop();
    }
}

} // namespace
} // namespace testing
} // namespace vuvo
