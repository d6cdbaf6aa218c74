#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vuvo {

namespace detail {

// What the worker hands back. Written on the worker thread before its future finishes and read
// on the awaiting thread after; the future's completion orders the two.
template <typename Result>
struct OffloadOutcome {
    std::optional<Result> value;
    std::exception_ptr error;
};

template <>
struct OffloadOutcome<void> {
    std::exception_ptr error;
};

} // namespace detail

// Runs blocking work (copying the database, reading a batch, enumerating the address book) on
// the global thread pool and resumes the awaiting coroutine on its own thread with the result,
// while that thread's event loop keeps running. An exception thrown by `work` is rethrown to the
// awaiter with its own type. `work` must not touch state owned by the main thread, and it (with
// what it captures) is destroyed on the worker, possibly after the awaiter has resumed.
//
// Move-only work and move-only results are fine. The work is taken by value: it lives in the
// coroutine frame, not in the caller's temporaries.
template <typename Work, typename Result = std::remove_cvref_t<std::invoke_result_t<Work&>>>
QCoro::Task<Result> offload(Work work) {
    auto outcome = std::make_shared<detail::OffloadOutcome<Result>>();
    QFuture<void> done = QtConcurrent::run(QThreadPool::globalInstance(),
                                           [outcome, work = std::move(work)]() mutable {
                                               try {
                                                   if constexpr (std::is_void_v<Result>) {
                                                       std::invoke(work);
                                                   } else {
                                                       outcome->value.emplace(std::invoke(work));
                                                   }
                                               } catch (...) {
                                                   // Kept out of the future so that it does not
                                                   // come back wrapped as a QUnhandledException.
                                                   outcome->error = std::current_exception();
                                               }
                                           });
    co_await done;
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<Result>) {
        co_return std::move(*outcome->value);
    }
}

} // namespace vuvo
