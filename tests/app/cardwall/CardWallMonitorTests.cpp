#include "VuvoVuvad/cardwall/CardWallMonitor.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "core/account/CardWallStore.h"
#include "core/support/CancellationError.h"
#include "core/support/InMemoryDefaults.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/app/support/VirtualClock.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

namespace tern {
void PrintTo(const CardWallState& state, std::ostream* out) {
    *out << state.toJSON().dump();
}
} // namespace tern

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;
using tern::CardWall;
using tern::CardWallState;
using Reason = CardWall::Reason;

const std::string profilePath = "/api/v1/profile";
const std::string capStatePath = "/api/v1/billing/cap-state";

constexpr std::int64_t wallStart = 1700000000000;

const std::string pausedLine = "default: collection paused: ";
const std::string stillWalledLine = "info: still walled; next check in 900s";
const std::string resumedLine = "default: collection resumed: the profile shows no card wall";
const std::string refusedLine = "default: collection paused: ingest refused with card_required; "
                                "unsent messages are held and sent on resume";
const std::string heldLine = "error: profile shows no card wall but ingest refused moments ago; "
                             "staying paused for one poll interval";
const std::string failedLinePrefix = "info: card-wall probe failed; keeping current state ";

CardWallState makeState(std::optional<CardWall> wall, std::optional<tern::Date> refusedAt,
                        std::optional<tern::Date> lastProbeAt) {
    CardWallState state;
    state.wall = std::move(wall);
    state.refusedAt = refusedAt;
    state.lastProbeAt = lastProbeAt;
    return state;
}

// Counts the call and signs out the way the auth service does: the monitor is reset.
QCoro::Task<void> signOut(CardWallMonitor** monitor, int* calls) {
    ++*calls;
    if (*monitor) {
        (*monitor)->reset();
    }
    co_return;
}

// One monitor over the reference backend, with its own account, a virtual clock, a log in
// memory and the state in memory (or in a given store).
class CardWallMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearFaults();
        server().clearReceived();
        m_account = accountForCurrentTest();
        // The server outlives a test; a repeated run must not find the last run's account.
        server().clearCardWall(m_account);
        server().setCapState(m_account, DevServer::CapState{});
        m_token = server().issueToken(m_account);
    }

    void TearDown() override {
        m_monitor.reset();
        server().clearFaults();
    }

    CardWallMonitor& start(tern::Defaults* defaults = nullptr) {
        m_monitor.reset();
        APIClient api(&m_network, toQString(server().baseURL()), fixedToken(toQString(m_token)),
                      CardWallMonitor::requestTimeout,
                      [this] { return signOut(&m_monitorForSignOut, &m_signOuts); });
        m_monitor = std::make_unique<CardWallMonitor>(
            tern::CardWallStore(defaults ? *defaults : m_defaults), std::move(api), m_clock,
            m_sink);
        m_monitorForSignOut = m_monitor.get();
        QObject::connect(m_monitor.get(), &CardWallMonitor::stateChanged,
                         [this](const CardWallState&) { ++m_published; });
        return *m_monitor;
    }

    bool settle() { return outcome(m_monitor->settle()); }
    bool probeFromMenu() { return outcome(m_monitor->probeFromMenu()); }

    static bool outcome(QCoro::Task<bool> task) {
        TaskOutcome<bool> result = awaitOutcome(std::move(task));
        EXPECT_FALSE(result.error) << "the call failed";
        return result.value.value_or(false);
    }

    tern::Date now() const { return m_clock.wallNow(); }

    void wall(const std::string& reason) { server().setCardWall(m_account, reason, wallStart); }

    static std::size_t requests(const std::string& path) { return server().received(path).size(); }

    // The "cardwall" lines since the last call, as "level: message".
    std::vector<std::string> takeLog() {
        std::vector<std::string> lines;
        for (const MemoryLogSink::Entry& entry : m_sink.entries()) {
            EXPECT_EQ(entry.category, QStringLiteral("cardwall"));
            lines.push_back(
                (toString(entry.level) + QStringLiteral(": ") + entry.message).toStdString());
        }
        m_sink.clear();
        return lines;
    }

    CardWallState stored() { return tern::CardWallStore(m_defaults).load(); }

    static void fault(const std::string& path, DevServer::Fault answer, int count = 1) {
        server().injectFaults(path, std::move(answer), count);
    }

    std::string m_account;
    std::string m_token;
    QNetworkAccessManager m_network;
    VirtualClock m_clock;
    MemoryLogSink m_sink;
    tern::InMemoryDefaults m_defaults;
    std::unique_ptr<CardWallMonitor> m_monitor;
    CardWallMonitor* m_monitorForSignOut = nullptr;
    int m_signOuts = 0;
    int m_published = 0;
};

TEST_F(CardWallMonitorTest, FirstSettleProbesEvenWhenUnwalled) {
    CardWallMonitor& monitor = start();
    EXPECT_TRUE(monitor.probeForced());

    EXPECT_TRUE(settle());
    EXPECT_EQ(requests(profilePath), 1u);
    // No wall in the profile: the cap state is asked as well.
    EXPECT_EQ(requests(capStatePath), 1u);
    EXPECT_EQ(monitor.state(), makeState(std::nullopt, std::nullopt, now()));
    EXPECT_FALSE(monitor.probeForced());
    EXPECT_EQ(stored(), monitor.state());
    EXPECT_EQ(m_published, 1);
    EXPECT_EQ(takeLog(), std::vector<std::string>{});

    // Unwalled, nothing is due again, however long it waits; nothing changes, so nothing is
    // published or written.
    m_defaults.setData(tern::CardWallStore::key, {'x'});
    EXPECT_TRUE(settle());
    m_clock.advance(24h);
    EXPECT_TRUE(settle());
    EXPECT_EQ(requests(profilePath), 1u);
    EXPECT_EQ(m_published, 1);
    EXPECT_EQ(m_defaults.data(tern::CardWallStore::key), tern::Bytes{'x'});
}

TEST_F(CardWallMonitorTest, WalledProbesEveryFifteenMinutes) {
    wall("card_lost");
    CardWallMonitor& monitor = start();

    EXPECT_FALSE(settle());
    EXPECT_EQ(monitor.state(),
              makeState(CardWall{Reason::cardLost(), wallStart}, std::nullopt, now()));
    EXPECT_EQ(requests(capStatePath), 0u);
    EXPECT_EQ(takeLog(), std::vector<std::string>{pausedLine + "card_lost"});
    EXPECT_EQ(stored(), monitor.state());

    m_clock.advance(10min);
    EXPECT_FALSE(settle());
    m_clock.advance(5min - 1s);
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 1u);

    m_clock.advance(1s);
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 2u);
    EXPECT_EQ(monitor.state().lastProbeAt, now());
    EXPECT_EQ(takeLog(), std::vector<std::string>{stillWalledLine});

    server().setCardWall(m_account, "trial_expired", wallStart);
    m_clock.advance(15min);
    EXPECT_FALSE(settle());
    EXPECT_EQ(monitor.state().wall, (CardWall{Reason::trialExpired(), wallStart}));
    EXPECT_EQ(takeLog(), std::vector<std::string>{"default: pause confirmed (trial_expired)"});
    EXPECT_EQ(stored(), monitor.state());
}

TEST_F(CardWallMonitorTest, FastPollProbesEveryMinuteUntilItsEnd) {
    wall("card_lost");
    CardWallMonitor& monitor = start();
    EXPECT_FALSE(settle());
    const tern::Date firstProbe = now();
    monitor.setFastPollUntil(firstProbe + 10min);
    takeLog();

    m_clock.advance(59s);
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 1u);
    m_clock.advance(2s);
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 2u);
    // The line names the regular interval, whatever applies.
    EXPECT_EQ(takeLog(), std::vector<std::string>{stillWalledLine});

    // Past its end the regular interval applies again: 540 s after the last probe is too soon.
    m_clock.advance(540s);
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 2u);

    // The user adds a card while a fast poll runs: the next minute's probe resumes collection
    // and ends the fast poll.
    monitor.setFastPollUntil(now() + 15min);
    server().clearCardWall(m_account);
    m_clock.advance(60s);
    EXPECT_TRUE(settle());
    EXPECT_EQ(takeLog(), std::vector<std::string>{resumedLine});
    EXPECT_EQ(monitor.fastPollUntil(), std::nullopt);
    EXPECT_EQ(monitor.state(), makeState(std::nullopt, std::nullopt, now()));
}

TEST_F(CardWallMonitorTest, TokensUsedUpWithoutACardAreAWall) {
    server().setCapState(m_account, DevServer::CapState{false, true, std::nullopt, std::nullopt});
    CardWallMonitor& monitor = start();

    EXPECT_FALSE(settle());
    EXPECT_EQ(monitor.state().wall, (CardWall{Reason::tokensExhausted(), std::nullopt}));
    EXPECT_EQ(takeLog(), std::vector<std::string>{pausedLine + "tokens_exhausted"});

    m_clock.advance(15min);
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(capStatePath), 2u);
    EXPECT_EQ(takeLog(), std::vector<std::string>{stillWalledLine});

    server().setCapState(m_account, DevServer::CapState{true, false, 100, 1000});
    m_clock.advance(15min);
    EXPECT_TRUE(settle());
    EXPECT_EQ(takeLog(), std::vector<std::string>{resumedLine});
}

TEST_F(CardWallMonitorTest, UnreadableCapStateCountsAsNoWall) {
    wall("card_lost");
    start();
    EXPECT_FALSE(settle());
    takeLog();

    server().clearCardWall(m_account);
    DevServer::Fault unavailable;
    unavailable.status = 503;
    fault(capStatePath, unavailable);
    m_clock.advance(15min);
    EXPECT_TRUE(settle());
    EXPECT_EQ(requests(capStatePath), 1u);
    EXPECT_EQ(takeLog(), std::vector<std::string>{resumedLine});
}

TEST_F(CardWallMonitorTest, RefusalStaysPausedForOnePollInterval) {
    CardWallMonitor& monitor = start();
    EXPECT_TRUE(settle());
    const tern::Date firstProbe = now();
    const int publishedBefore = m_published;

    monitor.ingestRefused();
    const CardWallState refused =
        makeState(CardWall{Reason::other({}), std::nullopt}, now(), firstProbe);
    EXPECT_EQ(monitor.state(), refused);
    EXPECT_EQ(stored(), refused);
    EXPECT_TRUE(monitor.probeForced());
    EXPECT_EQ(takeLog(), std::vector<std::string>{refusedLine});

    // Refused again at the same moment: nothing new to say or store.
    monitor.ingestRefused();
    EXPECT_EQ(m_published, publishedBefore + 1);
    EXPECT_EQ(takeLog(), std::vector<std::string>{});

    // The forced probe finds no wall in the profile and does not believe it yet.
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 2u);
    EXPECT_EQ(takeLog(), std::vector<std::string>{heldLine});
    EXPECT_TRUE(monitor.state().isWalled());

    m_clock.advance(899s);
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 2u);

    m_clock.advance(1s);
    EXPECT_TRUE(settle());
    EXPECT_EQ(takeLog(), std::vector<std::string>{resumedLine});
    EXPECT_EQ(monitor.state(), makeState(std::nullopt, std::nullopt, now()));
    EXPECT_EQ(stored(), monitor.state());
}

TEST_F(CardWallMonitorTest, RefusalHoldEndsAtExactlyNineHundredSeconds) {
    CardWallMonitor& monitor = start();
    EXPECT_TRUE(settle());
    monitor.ingestRefused();
    takeLog();

    m_clock.advance(899s);
    EXPECT_FALSE(settle());
    EXPECT_EQ(takeLog(), std::vector<std::string>{heldLine});

    // Woken from sleep while walled: probe at once.
    m_clock.advance(1s);
    monitor.setProbeForced(true);
    EXPECT_TRUE(settle());
    EXPECT_EQ(takeLog(), std::vector<std::string>{resumedLine});
}

TEST_F(CardWallMonitorTest, ServedWallReplacesTheRefusalWall) {
    CardWallMonitor& monitor = start();
    EXPECT_TRUE(settle());
    monitor.ingestRefused();
    takeLog();

    wall("card_lost");
    EXPECT_FALSE(settle());
    EXPECT_EQ(monitor.state(),
              makeState(CardWall{Reason::cardLost(), wallStart}, std::nullopt, now()));
    EXPECT_EQ(takeLog(), std::vector<std::string>{"default: pause confirmed (card_lost)"});
}

TEST_F(CardWallMonitorTest, MenuProbesAtMostEveryThirtySeconds) {
    CardWallMonitor& monitor = start();
    EXPECT_TRUE(settle());
    // Unwalled: the menu never asks.
    EXPECT_FALSE(probeFromMenu());
    EXPECT_EQ(requests(profilePath), 1u);

    wall("card_lost");
    monitor.setProbeForced(true);
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 2u);
    takeLog();

    m_clock.advance(20s);
    EXPECT_FALSE(probeFromMenu());
    m_clock.advance(9s);
    EXPECT_FALSE(probeFromMenu());
    EXPECT_EQ(requests(profilePath), 2u);

    m_clock.advance(1s);
    EXPECT_FALSE(probeFromMenu());
    EXPECT_EQ(requests(profilePath), 3u);
    EXPECT_EQ(takeLog(), std::vector<std::string>{stillWalledLine});

    server().clearCardWall(m_account);
    m_clock.advance(30s);
    EXPECT_TRUE(probeFromMenu());
    EXPECT_EQ(requests(profilePath), 4u);
    EXPECT_EQ(takeLog(), std::vector<std::string>{resumedLine});
    EXPECT_FALSE(monitor.state().isWalled());
}

TEST_F(CardWallMonitorTest, LastProbeInTheFutureIsDueButThrottlesTheMenu) {
    // The clock went back since the last run.
    tern::CardWallStore(m_defaults)
        .save(makeState(CardWall{Reason::cardLost(), wallStart}, std::nullopt, now() + 1h));
    wall("card_lost");
    CardWallMonitor& monitor = start();
    EXPECT_EQ(takeLog(),
              std::vector<std::string>{
                  "default: starting paused: account walled (card_lost) as of the last run"});

    EXPECT_FALSE(probeFromMenu());
    EXPECT_EQ(requests(profilePath), 0u);

    monitor.setProbeForced(false);
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 1u);
    EXPECT_EQ(monitor.state().lastProbeAt, now());
}

// A probe whose profile request fails, walled or not.
struct FailureCase {
    const char* name;
    bool walled;
    bool closeMidAnswer;
    std::string description;
    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class CardWallMonitorFailureTest : public CardWallMonitorTest,
                                   public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CardWallMonitorFailureTest, KeepsTheStateAndWaitsAFullInterval) {
    const FailureCase& c = GetParam();
    if (c.walled) {
        wall("card_lost");
    }
    CardWallMonitor& monitor = start();
    if (c.walled) {
        EXPECT_FALSE(settle());
        // A working probe would now clear the wall.
        server().clearCardWall(m_account);
        m_clock.advance(15min);
    }
    const CardWallState before = monitor.state();
    takeLog();

    DevServer::Fault failure;
    failure.status = c.closeMidAnswer ? 200 : 503;
    failure.closeMidAnswer = c.closeMidAnswer;
    fault(profilePath, failure);
    const std::size_t capStateRequests = requests(capStatePath);

    EXPECT_EQ(settle(), !c.walled);
    CardWallState expected = before;
    expected.lastProbeAt = now();
    EXPECT_EQ(monitor.state(), expected);
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(requests(capStatePath), capStateRequests);
    EXPECT_EQ(takeLog(), std::vector<std::string>{failedLinePrefix +
                                                  "(walled=" + (c.walled ? "true" : "false") +
                                                  "): " + c.description});

    if (c.walled) {
        m_clock.advance(899s);
        EXPECT_FALSE(settle());
        m_clock.advance(1s);
        EXPECT_TRUE(settle());
        EXPECT_EQ(takeLog(), std::vector<std::string>{resumedLine});
    }
}

INSTANTIATE_TEST_SUITE_P(
    CardWallMonitor, CardWallMonitorFailureTest,
    ::testing::Values(FailureCase{"WalledServiceUnavailable", true, false, "HTTP 503"},
                      FailureCase{"UnwalledServiceUnavailable", false, false, "HTTP 503"},
                      FailureCase{"WalledConnectionLost", true, true,
                                  "The connection to the server was lost."},
                      FailureCase{"UnwalledConnectionLost", false, true,
                                  "The connection to the server was lost."}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST_F(CardWallMonitorTest, ExpiredSessionSignsOutThroughTheClient) {
    wall("card_lost");
    CardWallMonitor& monitor = start();
    EXPECT_FALSE(settle());
    monitor.setFastPollUntil(now() + 10min);
    takeLog();

    server().revokeSessions(m_account);
    m_clock.advance(15min);
    // The sign-out resets the monitor before the probe records its failure on the reset state.
    EXPECT_TRUE(settle());
    EXPECT_EQ(m_signOuts, 1);
    EXPECT_EQ(monitor.state(), makeState(std::nullopt, std::nullopt, now()));
    EXPECT_EQ(monitor.fastPollUntil(), std::nullopt);
    EXPECT_TRUE(monitor.probeForced());
    EXPECT_EQ(requests(capStatePath), 0u);
    EXPECT_EQ(takeLog(), std::vector<std::string>{failedLinePrefix +
                                                  "(walled=false): Your session has expired."});
}

TEST_F(CardWallMonitorTest, RestartStartsPausedAndProbesFirst) {
    const tern::testing::TemporaryDirectory folder;
    const QString file = QString::fromStdString((folder / "settings.conf").string());
    wall("card_lost");
    CardWallState walled;
    {
        SettingsStore settings(file);
        start(&settings);
        EXPECT_FALSE(settle());
        walled = m_monitor->state();
        m_monitor.reset();
    }
    takeLog();

    SettingsStore settings(file);
    CardWallMonitor& monitor = start(&settings);
    EXPECT_EQ(monitor.state(), walled);
    EXPECT_EQ(takeLog(),
              std::vector<std::string>{
                  "default: starting paused: account walled (card_lost) as of the last run"});
    // Probed a moment ago, and still the first settle after launch probes.
    EXPECT_FALSE(settle());
    EXPECT_EQ(requests(profilePath), 2u);
}

TEST_F(CardWallMonitorTest, ResetForgetsTheWall) {
    wall("card_lost");
    CardWallMonitor& monitor = start();
    EXPECT_FALSE(settle());
    monitor.setFastPollUntil(now() + 10min);
    const int published = m_published;

    monitor.reset();
    EXPECT_EQ(monitor.state(), CardWallState{});
    EXPECT_EQ(stored(), CardWallState{});
    EXPECT_TRUE(monitor.probeForced());
    EXPECT_EQ(monitor.fastPollUntil(), std::nullopt);
    EXPECT_EQ(m_published, published + 1);

    monitor.reset();
    EXPECT_EQ(m_published, published + 1);
}

TEST_F(CardWallMonitorTest, ProbeAskedForDuringAProbeReturnsAtOnce) {
    wall("card_lost");
    CardWallMonitor& monitor = start();
    DevServer::Fault slow;
    slow.delay = 300ms;
    fault(profilePath, slow);

    QCoro::Task<bool> first = monitor.settle();
    EXPECT_TRUE(monitor.isProbing());
    monitor.setProbeForced(true);
    // Reads the state as it stands: the first probe has not answered yet.
    EXPECT_TRUE(settle());
    EXPECT_TRUE(monitor.isProbing());

    EXPECT_FALSE(outcome(std::move(first)));
    EXPECT_FALSE(monitor.isProbing());
    EXPECT_EQ(requests(profilePath), 1u);
    EXPECT_TRUE(monitor.state().isWalled());
}

TEST_F(CardWallMonitorTest, StoppedProbeChangesNothing) {
    wall("card_lost");
    CardWallMonitor& monitor = start();

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(threw<tern::CancellationError>(awaitOutcome(monitor.settle(stopped.get_token()))));
    EXPECT_EQ(requests(profilePath), 0u);

    // Stopped while the answer is on its way.
    DevServer::Fault slow;
    slow.delay = 500ms;
    fault(profilePath, slow);
    std::stop_source source;
    QTimer::singleShot(50ms, [&source] { source.request_stop(); });
    EXPECT_TRUE(threw<tern::CancellationError>(awaitOutcome(monitor.settle(source.get_token()))));

    EXPECT_EQ(monitor.state(), CardWallState{});
    EXPECT_TRUE(monitor.probeForced());
    EXPECT_FALSE(monitor.isProbing());
    EXPECT_EQ(m_published, 0);
    EXPECT_EQ(takeLog(), std::vector<std::string>{});

    EXPECT_FALSE(settle());
    EXPECT_TRUE(monitor.state().isWalled());
}

} // namespace
} // namespace vuvo::testing
