#include "VuvoVuvad/runtime/Offload.h"
#include "core/sqlite/SQLiteError.h"
#include "tests/app/support/TaskOutcome.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace vuvo {
namespace {

using namespace std::chrono_literals;
using testing::awaitOutcome;

struct Threads {
    QThread* worker = nullptr;
    QThread* resumedOn = nullptr;
    int value = 0;
};

TEST(OffloadTest, RunsOnAWorkerAndResumesOnTheCallingThreadWithTheResult) {
    auto run = []() -> QCoro::Task<Threads> {
        Threads threads;
        auto [worker, value] = co_await offload([] {
            return std::pair{QThread::currentThread(), 42};
        });
        threads.worker = worker;
        threads.value = value;
        threads.resumedOn = QThread::currentThread();
        co_return threads;
    };
    const auto outcome = awaitOutcome(run());
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->value, 42);
    EXPECT_NE(outcome.value->worker, QThread::currentThread());
    EXPECT_NE(outcome.value->worker, nullptr);
    EXPECT_EQ(outcome.value->resumedOn, QThread::currentThread());
}

TEST(OffloadTest, VoidWorkRunsBeforeTheAwaitReturns) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto outcome = awaitOutcome(offload([flag] { flag->store(true); }));
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(flag->load());
}

TEST(OffloadTest, MoveOnlyWorkAndResultPassThrough) {
    auto input = std::make_unique<std::string>("fake payload");
    auto outcome = awaitOutcome(offload([owned = std::move(input)]() mutable {
        *owned += " (read)";
        return std::move(owned);
    }));
    ASSERT_TRUE(outcome.value);
    ASSERT_TRUE(*outcome.value);
    EXPECT_EQ(**outcome.value, "fake payload (read)");
}

TEST(OffloadTest, ExceptionsComeBackWithTheirOwnType) {
    const auto sqlite =
        awaitOutcome(offload([]() -> int { throw tern::SQLiteError::step("database is locked"); }));
    ASSERT_TRUE(sqlite.error);
    try {
        std::rethrow_exception(sqlite.error);
    } catch (const tern::SQLiteError& error) {
        EXPECT_EQ(error.kind(), tern::SQLiteError::Kind::step);
        EXPECT_EQ(error.description(), "sqlite step failed: database is locked");
    } catch (...) {
        ADD_FAILURE() << "not an SQLiteError";
    }

    const auto plain = awaitOutcome(offload([] { throw std::out_of_range("fake index"); }));
    ASSERT_TRUE(plain.error);
    try {
        std::rethrow_exception(plain.error);
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "fake index");
    } catch (...) {
        ADD_FAILURE() << "not an out_of_range";
    }
}

TEST(OffloadTest, TheCallingThreadsLoopKeepsRunningWhileTheWorkBlocks) {
    // The work waits for a timer of the main loop; were the main thread blocked, it would give up.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    QTimer::singleShot(10ms, [release] { release->set_value(); });
    const auto outcome = awaitOutcome(
        offload([released] { return released.wait_for(10s) == std::future_status::ready; }));
    ASSERT_TRUE(outcome.value);
    EXPECT_TRUE(*outcome.value);
}

} // namespace
} // namespace vuvo
