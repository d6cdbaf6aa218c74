#include "VuvoVuvad/runtime/BootTimeClock.h"
#include "core/support/CancellationError.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/app/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vuvo {
namespace {

using namespace std::chrono_literals;
using testing::awaitOutcome;
using testing::threw;
using Duration = Clock::Duration;

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

void drainEvents() {
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::processEvents();
    }
}

QCoro::Task<void> sleepThenRecord(Clock* clock, Duration duration, std::vector<int>* woken, int id,
                                  std::vector<Duration>* seenAt) {
    co_await clock->sleep(duration);
    woken->push_back(id);
    seenAt->push_back(clock->now());
}

// How a test stops a sleep that has begun: from the main loop, or from another thread.
enum class StopFrom { mainLoop, otherThread };

// Stops `source` after `delay` of real time; run() must be followed by join().
class DelayedStop {
public:
    DelayedStop(std::stop_source source, std::chrono::milliseconds delay, StopFrom from,
                std::function<void()> beforeStop = {})
        : m_source(std::move(source))
        , m_delay(delay)
        , m_from(from)
        , m_beforeStop(std::move(beforeStop)) {}

    void run() {
        if (m_from == StopFrom::mainLoop) {
            QTimer::singleShot(m_delay, [this] { stop(); });
        } else {
            m_thread = std::thread([this] {
                std::this_thread::sleep_for(m_delay);
                stop();
            });
        }
    }

    void join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    void stop() {
        if (m_beforeStop) {
            m_beforeStop();
        }
        m_source.request_stop();
    }

    std::stop_source m_source;
    std::chrono::milliseconds m_delay;
    StopFrom m_from;
    std::function<void()> m_beforeStop;
    std::thread m_thread;
};

class BootTimeClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The event loop opens its own descriptors on first use; count after that.
        ASSERT_FALSE(awaitOutcome(m_clock.sleep(0ns)).error);
        m_descriptors = openDescriptorCount();
    }

    BootTimeClock m_clock;
    std::size_t m_descriptors = 0;
};

TEST_F(BootTimeClockTest, SleepLastsAtLeastTheDurationAndNotMuchLonger) {
    for (const Duration duration : {Duration(20ms), Duration(50ms)}) {
        const Duration start = m_clock.now();
        const auto outcome = awaitOutcome(m_clock.sleep(duration));
        const Duration elapsed = m_clock.now() - start;
        EXPECT_FALSE(outcome.error);
        EXPECT_GE(elapsed, duration);
        EXPECT_LT(elapsed, duration + 1s) << "a loaded machine may be slow, not this slow";
    }
    EXPECT_EQ(openDescriptorCount(), m_descriptors);
}

TEST_F(BootTimeClockTest, ZeroOrNegativeDurationStillYieldsToTheLoopOnce) {
    for (const Duration duration : {Duration::zero(), Duration(-5s)}) {
        auto task = m_clock.sleep(duration);
        EXPECT_FALSE(task.isReady());
        EXPECT_FALSE(awaitOutcome(std::move(task)).error);
    }
}

TEST_F(BootTimeClockTest, AlreadyStoppedTokenThrowsAtOnceWithoutATimer) {
    std::stop_source source;
    source.request_stop();
    auto task = m_clock.sleep(10s, source.get_token());
    EXPECT_TRUE(task.isReady());
    EXPECT_TRUE(threw<tern::CancellationError>(awaitOutcome(std::move(task))));
    EXPECT_EQ(openDescriptorCount(), m_descriptors);
}

TEST_F(BootTimeClockTest, StopDuringASleepThrowsPromptlyAndClosesItsTimer) {
    for (const StopFrom from : {StopFrom::mainLoop, StopFrom::otherThread}) {
        std::stop_source source;
        std::size_t descriptorsWhileSleeping = 0;
        DelayedStop stopper(source, 30ms, from,
                            [&] { descriptorsWhileSleeping = openDescriptorCount(); });
        const Duration start = m_clock.now();
        auto task = m_clock.sleep(30s, source.get_token());
        stopper.run();
        const auto outcome = awaitOutcome(std::move(task));
        stopper.join();

        EXPECT_TRUE(threw<tern::CancellationError>(outcome));
        EXPECT_LT(m_clock.now() - start, 5s);
        EXPECT_EQ(descriptorsWhileSleeping, m_descriptors + 1);
        EXPECT_EQ(openDescriptorCount(), m_descriptors);
    }
}

TEST_F(BootTimeClockTest, WallTimeFollowsTheSystemClock) {
    const auto before = std::chrono::system_clock::now();
    const tern::Date wall = m_clock.wallNow();
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(wall, std::chrono::floor<std::chrono::microseconds>(before));
    EXPECT_LE(wall, after);
}

class VirtualClockTest : public ::testing::Test {
protected:
    VirtualClock m_clock;
};

TEST_F(VirtualClockTest, AutoAdvanceFinishesLongWaitsWithoutRealTime) {
    m_clock.setAutoAdvance(true);
    const auto realStart = std::chrono::steady_clock::now();
    auto waits = [](VirtualClock* clock) -> QCoro::Task<void> {
        co_await clock->sleep(900s);
        co_await clock->sleep(60s);
        co_await clock->sleep(120s);
    };
    EXPECT_FALSE(awaitOutcome(waits(&m_clock)).error);

    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 1s);
    EXPECT_EQ(m_clock.now(), 1080s);
    EXPECT_EQ(m_clock.wallNow(), VirtualClock::defaultWallStart() + 1080s);
    EXPECT_EQ(m_clock.sleepLog(), (std::vector<Duration>{900s, 60s, 120s}));
    EXPECT_EQ(m_clock.pendingSleeps(), 0u);
}

TEST_F(VirtualClockTest, AutoAdvanceWakesConcurrentSleepersInDeadlineOrder) {
    m_clock.setAutoAdvance(true);
    std::vector<int> woken;
    std::vector<Duration> seenAt;
    auto gather = [](VirtualClock* clock, std::vector<int>* order,
                     std::vector<Duration>* times) -> QCoro::Task<void> {
        auto slow = sleepThenRecord(clock, 300s, order, 3, times);
        auto fast = sleepThenRecord(clock, 30s, order, 1, times);
        auto middle = sleepThenRecord(clock, 120s, order, 2, times);
        co_await slow;
        co_await fast;
        co_await middle;
    };
    EXPECT_FALSE(awaitOutcome(gather(&m_clock, &woken, &seenAt)).error);
    EXPECT_EQ(woken, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seenAt, (std::vector<Duration>{30s, 120s, 300s}));
}

TEST_F(VirtualClockTest, AdvanceWakesDueSleepersInDeadlineOrderFromTheEventLoop) {
    std::vector<int> woken;
    std::vector<Duration> seenAt;
    std::vector<QCoro::Task<void>> tasks;
    tasks.push_back(sleepThenRecord(&m_clock, 30s, &woken, 1, &seenAt));
    tasks.push_back(sleepThenRecord(&m_clock, 10s, &woken, 2, &seenAt));
    tasks.push_back(sleepThenRecord(&m_clock, 20s, &woken, 3, &seenAt));
    tasks.push_back(sleepThenRecord(&m_clock, 10s, &woken, 4, &seenAt)); // same deadline as 2
    EXPECT_EQ(m_clock.pendingSleeps(), 4u);

    m_clock.advance(25s);
    EXPECT_TRUE(woken.empty()) << "woken inside advance()";
    EXPECT_EQ(m_clock.pendingSleeps(), 1u);
    drainEvents();
    EXPECT_EQ(woken, (std::vector<int>{2, 4, 3}));
    EXPECT_EQ(seenAt, (std::vector<Duration>{25s, 25s, 25s}));

    m_clock.advance(5s);
    drainEvents();
    EXPECT_EQ(woken, (std::vector<int>{2, 4, 3, 1}));
    for (const auto& task : tasks) {
        EXPECT_TRUE(task.isReady());
    }
}

TEST_F(VirtualClockTest, PartialAdvanceLeavesTheSleeperWaiting) {
    auto task = m_clock.sleep(100s);
    m_clock.advance(40s);
    m_clock.advance(59s + 999ms);
    drainEvents();
    EXPECT_FALSE(task.isReady());
    EXPECT_EQ(m_clock.pendingSleeps(), 1u);

    m_clock.advance(1ms);
    EXPECT_FALSE(awaitOutcome(std::move(task)).error);
    EXPECT_EQ(m_clock.now(), 100s);
    EXPECT_EQ(m_clock.wallNow(), VirtualClock::defaultWallStart() + 100s);
}

TEST_F(VirtualClockTest, ZeroDurationYieldsOnceWithoutAnAdvance) {
    auto task = m_clock.sleep(0s);
    EXPECT_FALSE(task.isReady());
    EXPECT_FALSE(awaitOutcome(std::move(task)).error);
    EXPECT_EQ(m_clock.now(), 0s);
    EXPECT_EQ(m_clock.sleepLog(), (std::vector<Duration>{0s}));
}

TEST_F(VirtualClockTest, StopDuringASleepThrowsCancellationAndLeavesTimeAlone) {
    for (const StopFrom from : {StopFrom::mainLoop, StopFrom::otherThread}) {
        VirtualClock clock;
        std::stop_source source;
        DelayedStop stopper(source, 20ms, from);
        auto task = clock.sleep(900s, source.get_token());
        stopper.run();
        const auto outcome = awaitOutcome(std::move(task));
        stopper.join();
        EXPECT_TRUE(threw<tern::CancellationError>(outcome));
        EXPECT_EQ(clock.pendingSleeps(), 0u);
        EXPECT_EQ(clock.now(), 0s);
    }
}

TEST_F(VirtualClockTest, AlreadyStoppedTokenThrowsAtOnce) {
    std::stop_source source;
    source.request_stop();
    auto task = m_clock.sleep(900s, source.get_token());
    EXPECT_TRUE(task.isReady());
    EXPECT_TRUE(threw<tern::CancellationError>(awaitOutcome(std::move(task))));
    EXPECT_EQ(m_clock.pendingSleeps(), 0u);
    EXPECT_TRUE(m_clock.sleepLog().empty());
}

TEST_F(VirtualClockTest, StopWinsOverAutoAdvanceAndTimeJumpsOnlyForTheOthers) {
    m_clock.setAutoAdvance(true);
    std::stop_source source;
    std::vector<int> woken;
    std::vector<Duration> seenAt;
    // Notes the time at which the stopped sleep ended.
    auto stoppedSleep = [](VirtualClock* clock, std::stop_token token,
                           std::vector<Duration>* endedAt) -> QCoro::Task<void> {
        try {
            co_await clock->sleep(900s, token);
        } catch (const tern::CancellationError&) {
            endedAt->push_back(clock->now());
            throw;
        }
    };
    std::vector<Duration> stoppedAt;
    auto stopped = stoppedSleep(&m_clock, source.get_token(), &stoppedAt);
    auto other = sleepThenRecord(&m_clock, 1000s, &woken, 1, &seenAt);
    // Before the loop has had a chance to jump to the first deadline.
    source.request_stop();

    EXPECT_TRUE(threw<tern::CancellationError>(awaitOutcome(std::move(stopped))));
    EXPECT_FALSE(awaitOutcome(std::move(other)).error);
    EXPECT_EQ(stoppedAt, (std::vector<Duration>{0s})) << "time jumped for a stopped sleep";
    EXPECT_EQ(seenAt, (std::vector<Duration>{1000s}));
    EXPECT_EQ(m_clock.pendingSleeps(), 0u);
}

} // namespace
} // namespace vuvo
