#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/app/NotificationPolicy.h"
#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "core/account/CardWallStore.h"
#include "tests/app/app/AppModelFixture.h"
#include "tests/app/support/AuthTesting.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vuvo {

void PrintTo(const NotificationPolicy::Notice& notice, std::ostream* out) {
    *out << notice.summary.toStdString();
}

namespace testing {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;
using Conditions = NotificationPolicy::Conditions;
using Notice = NotificationPolicy::Notice;

constexpr std::int64_t wallStart = 1700000000000;

const Notice sessionEnded = NotificationPolicy::sessionEndedNotice();
const Notice cardWall = NotificationPolicy::cardWallNotice();

// ---- the policy on its own -----------------------------------------------------------------

struct PolicyCase {
    const char* name;
    Conditions known;
    // The conditions, one update after another, and the notices each one gives.
    std::vector<std::pair<Conditions, std::vector<Notice>>> steps;
};

void PrintTo(const PolicyCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class NotificationPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(NotificationPolicyTest, TellsEachStateOnceWhenItArises) {
    NotificationPolicy policy(GetParam().known);
    int step = 0;
    for (const auto& [conditions, notices] : GetParam().steps) {
        EXPECT_EQ(policy.update(conditions), notices) << "step " << step;
        ++step;
    }
}

constexpr Conditions nothing{};
constexpr Conditions ended{.sessionEnded = true};
constexpr Conditions walled{.cardWall = true};

INSTANTIATE_TEST_SUITE_P(
    Sequences, NotificationPolicyTest,
    ::testing::Values(
        PolicyCase{"quiet", {}, {{nothing, {}}, {nothing, {}}}},
        PolicyCase{"sessionEndedOnce", {}, {{ended, {sessionEnded}}, {ended, {}}, {ended, {}}}},
        PolicyCase{"sessionEndedAgainAfterASignIn",
                   {},
                   {{ended, {sessionEnded}}, {nothing, {}}, {ended, {sessionEnded}}}},
        PolicyCase{"cardWallOnce", {}, {{walled, {cardWall}}, {walled, {}}}},
        PolicyCase{"cardWallAgainAfterItCleared",
                   {},
                   {{walled, {cardWall}}, {nothing, {}}, {walled, {cardWall}}}},
        // The backend ends the session behind the wall: the wall goes with the sign-out.
        PolicyCase{"wallThenSessionEnded", {}, {{walled, {cardWall}}, {ended, {sessionEnded}}}},
        PolicyCase{
            "bothAtOnce",
            {},
            {{Conditions{.sessionEnded = true, .cardWall = true}, {sessionEnded, cardWall}}}},
        // A wall an earlier run stored was told by that run.
        PolicyCase{"storedWall", walled, {{walled, {}}, {nothing, {}}, {walled, {cardWall}}}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(NotificationTexts, AreShortAndCarryNoAccountData) {
    for (const Notice& notice : {sessionEnded, cardWall}) {
        EXPECT_LE(notice.summary.size(), 40);
        EXPECT_LE(notice.body.size(), 120);
        EXPECT_FALSE(notice.body.contains(u'@'));
    }
}

// ---- the model on the virtual clock --------------------------------------------------------

class AppModelNotificationTest : public AppModelTest {
public:
    std::vector<Notice> notified() const {
        std::vector<Notice> notices;
        for (const RecordingNotifier::Shown& shown : m_rigNotifier().shown()) {
            notices.push_back(Notice{shown.summary, shown.body});
        }
        return notices;
    }

    // The backend ends the session; the next call to it fails on that and signs out.
    void sessionRevoked() {
        server().revokeSessions(m_account);
        for (int turn = 0; turn < 5 && model().auth().isSignedIn(); ++turn) {
            passLoopWait();
        }
        ASSERT_FALSE(model().auth().isSignedIn());
        processEvents();
    }

    void signInAgain() {
        FakeBrowser browser(m_network);
        browser.deliverTo(model().auth());
        rig().openBrowser = browser.opener();
        server().setLinkMode(DevServer::LinkMode{DevServer::LinkMode::Kind::signIn, m_account, {}});
        run(ignoreResult(model().signIn()));
        server().setLinkMode(DevServer::LinkMode{});
        rig().openBrowser = {};
        ASSERT_TRUE(model().auth().isSignedIn());
        processEvents();
    }

    void personSignsOut() {
        run(ignoreResult(model().signOut()));
        ASSERT_FALSE(model().auth().isSignedIn());
        processEvents();
    }

    // A scan meets the card wall.
    void wallGoesUp() {
        server().setCardWall(m_account, "card_lost", wallStart);
        run(model().performScan());
        ASSERT_TRUE(model().cardWall().state().wall);
        processEvents();
    }

    // A payment method is added after the billing page was opened. The refused upload holds the
    // wall for a while whatever the account says; the first probe after that sees it gone.
    void wallComesDown() {
        server().clearCardWall(m_account);
        model().openBillingPage();
        const int turns = int((CardWallMonitor::refusalHold + CardWallMonitor::pollInterval) /
                              AppModel::blockedWait) +
                          5;
        for (int turn = 0; turn < turns && model().cardWall().state().wall; ++turn) {
            passLoopWait();
        }
        ASSERT_FALSE(model().cardWall().state().wall);
        processEvents();
    }

    // The backend does not answer for a while: scans fail and the loop backs off.
    void backendUnavailable() {
        DevServer::Fault unavailable;
        unavailable.status = 503;
        fault(digestPath, unavailable, 8);
        run(model().performScan());
        ASSERT_TRUE(model().collector().history().front().error);
        processEvents();
    }

    // Turns of the loop pass.
    void time(int turns) {
        for (int turn = 0; turn < turns; ++turn) {
            passLoopWait();
        }
        processEvents();
    }

private:
    static QCoro::Task<void> ignoreResult(QCoro::Task<ActionResult> action) {
        co_await std::move(action);
    }

    const RecordingNotifier& m_rigNotifier() const {
        return const_cast<AppModelNotificationTest*>(this)->rig().notifier;
    }
};

struct ModelCase {
    const char* name;
    ModelSetup setup;
    AppModelTest::Preparation prepare;
    std::function<void(AppModelNotificationTest&)> play;
    std::vector<Notice> notified;
    // The account is walled on the backend from the start.
    bool wallAtLaunch = false;
};

void PrintTo(const ModelCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class NotifyingModel : public AppModelNotificationTest,
                       public ::testing::WithParamInterface<ModelCase> {};

TEST_P(NotifyingModel, TellsThePersonOnlyWhatNeedsThem) {
    const ModelCase& current = GetParam();
    if (current.wallAtLaunch) {
        server().setCardWall(m_account, "card_lost", wallStart);
    }
    start(current.setup, current.prepare);
    passLoopWait();
    current.play(*this);
    EXPECT_EQ(notified(), current.notified);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, NotifyingModel,
    ::testing::Values(
        ModelCase{"aCleanRun", {}, {}, [](auto& test) { test.time(3); }, {}},
        ModelCase{"sessionRevoked",
                  {},
                  {},
                  [](auto& test) {
                      test.sessionRevoked();
                      test.time(4);
                  },
                  {sessionEnded}},
        ModelCase{"sessionRevokedTwiceWithASignInBetween",
                  {},
                  {},
                  [](auto& test) {
                      test.sessionRevoked();
                      test.time(1);
                      test.signInAgain();
                      test.time(1);
                      test.sessionRevoked();
                  },
                  {sessionEnded, sessionEnded}},
        ModelCase{"thePersonSignsOut",
                  {},
                  {},
                  [](auto& test) {
                      test.personSignsOut();
                      test.time(3);
                  },
                  {}},
        ModelCase{"cardWall",
                  {},
                  {},
                  [](auto& test) {
                      test.wallGoesUp();
                      test.time(4);
                  },
                  {cardWall}},
        ModelCase{"cardWallClearedAndRaisedAgain",
                  {},
                  {},
                  [](auto& test) {
                      test.wallGoesUp();
                      test.time(1);
                      test.wallComesDown();
                      test.time(1);
                      test.wallGoesUp();
                  },
                  {cardWall, cardWall}},
        ModelCase{"backendUnavailableForAWhile",
                  {},
                  {},
                  [](auto& test) {
                      test.backendUnavailable();
                      test.time(3);
                  },
                  {}},
        ModelCase{
            "signedOutAtLaunch", {.signedIn = false}, {}, [](auto& test) { test.time(3); }, {}},
        ModelCase{"aWallStoredByAnEarlierRun",
                  {},
                  [](tern::Defaults& settings) {
                      tern::CardWallState state;
                      state.wall = tern::CardWall{tern::CardWall::Reason::cardLost(), wallStart};
                      tern::CardWallStore(settings).save(state);
                  },
                  [](auto& test) { test.time(3); },
                  {},
                  true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace testing
} // namespace vuvo
