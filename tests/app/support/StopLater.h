#pragma once

#include <QTimer>
#include <chrono>
#include <stop_token>
#include <thread>

namespace vuvo::testing {

// Requests a stop of `source` once `delay` has passed: from a timer on the calling thread's event
// loop, or from a thread of its own, since a stop may come from anywhere and must work from both.
class StopLater {
public:
    StopLater(std::stop_source source, std::chrono::milliseconds delay, bool fromAnotherThread);
    // Waits for the other thread, if there is one.
    ~StopLater() = default;

    StopLater(const StopLater&) = delete;
    StopLater& operator=(const StopLater&) = delete;

private:
    QTimer m_timer;
    std::jthread m_other;
};

} // namespace vuvo::testing
