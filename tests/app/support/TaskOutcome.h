#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vuvo::testing {

// What a task ended with: its value, or the exception it threw. QCoro::waitFor alone never
// returns when the awaited task throws, so tests await through this.
template <typename T>
struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct TaskOutcome<void> {
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<TaskOutcome<T>> captureOutcome(QCoro::Task<T> task) {
    TaskOutcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            outcome.value.emplace(co_await task);
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// Runs the event loop until `task` has finished.
template <typename T>
TaskOutcome<T> awaitOutcome(QCoro::Task<T> task) {
    return QCoro::waitFor(captureOutcome(std::move(task)));
}

// Whether the outcome is an exception of type E (or derived from it).
template <typename E, typename T>
bool threw(const TaskOutcome<T>& outcome) {
    if (!outcome.error) {
        return false;
    }
    try {
        std::rethrow_exception(outcome.error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vuvo::testing
