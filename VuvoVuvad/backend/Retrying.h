#pragma once

#include "VuvoVuvad/runtime/Clock.h"
#include "core/support/CancellationError.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace vuvo {

// Whether a failure is worth another attempt.
using RetryDecision = std::function<bool(const std::exception& error)>;
// Waits that many seconds; throws (tern::CancellationError) when the wait is cut short.
using RetrySleep = std::function<QCoro::Task<void>(double seconds)>;
// Told before each wait: the failure, the retry number counting from 1, the delay in seconds.
using RetryNotice = std::function<void(const std::exception& error, int retry, double delay)>;

// The usual wait: `seconds` on `clock`, ended early by `stop`. The clock must outlive every wait.
inline RetrySleep sleepOn(Clock& clock, std::stop_token stop) {
    return [&clock, stop](double seconds) {
        return clock.sleep(
            std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)),
            stop);
    };
}

// Runs `operation` (a callable returning a QCoro::Task) until it succeeds, retrying after each of
// `delays` in turn while `shouldRetry` accepts the failure: at most delays.size() + 1 attempts,
// one at a time, with no jitter. A cancellation is never retried. The last failure, or the first
// one not worth retrying, is rethrown unchanged; a wait that fails ends the call with the wait's
// error instead. Everything is taken by value, so the returned task owns what it uses.
template <typename Operation>
requires std::invocable<Operation&> std::invoke_result_t<Operation&>
retrying(std::vector<double> delays, RetryDecision shouldRetry, RetrySleep sleep,
         RetryNotice onRetry, Operation operation) {
    using Result = typename std::invoke_result_t<Operation&>::value_type;
    for (std::size_t attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<Result>) {
                co_await operation();
                co_return;
            } else {
                co_return co_await operation();
            }
        } catch (...) {
            failure = std::current_exception();
        }

        if (attempt >= delays.size()) {
            std::rethrow_exception(failure);
        }
        const double delay = delays[attempt];
        try {
            std::rethrow_exception(failure);
        } catch (const tern::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            if (!shouldRetry || !shouldRetry(error)) {
                throw;
            }
            if (onRetry) {
                onRetry(error, static_cast<int>(attempt + 1), delay);
            }
        }
        co_await sleep(delay);
    }
}

// The same, waiting on `clock`; `stop` ends a wait with tern::CancellationError.
template <typename Operation>
requires std::invocable<Operation&> std::invoke_result_t<Operation&>
retrying(std::vector<double> delays, RetryDecision shouldRetry, Clock& clock, std::stop_token stop,
         RetryNotice onRetry, Operation operation) {
    return retrying(std::move(delays), std::move(shouldRetry), sleepOn(clock, std::move(stop)),
                    std::move(onRetry), std::move(operation));
}

} // namespace vuvo
