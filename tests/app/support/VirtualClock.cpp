#include "tests/app/support/VirtualClock.h"

#include "VuvoVuvad/runtime/Cancellation.h"

#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <coroutine>

namespace vuvo {

struct VirtualClock::Sleeper {
    Duration deadline{};
    std::uint64_t sequence = 0;
    std::coroutine_handle<> waiting;
    // Set by the stop callback, possibly on another thread.
    std::atomic<bool> cancelled{false};
};

class VirtualClock::Wait {
public:
    Wait(VirtualClock& clock, std::shared_ptr<Sleeper> sleeper)
        : m_clock(clock)
        , m_sleeper(std::move(sleeper)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        m_sleeper->waiting = waiting;
        m_clock.add(m_sleeper);
    }
    void await_resume() const noexcept {}

private:
    VirtualClock& m_clock;
    std::shared_ptr<Sleeper> m_sleeper;
};

tern::Date VirtualClock::defaultWallStart() {
    using namespace std::chrono;
    return tern::Date{sys_days{year{2024} / March / 1}} + hours{12};
}

VirtualClock::VirtualClock(tern::Date wallStart)
    : m_wallStart(wallStart)
    , m_context(std::make_unique<QObject>()) {}

VirtualClock::~VirtualClock() = default;

Clock::Duration VirtualClock::now() const {
    return m_now;
}

tern::Date VirtualClock::wallNow() const {
    return m_wallStart + std::chrono::floor<std::chrono::microseconds>(m_now);
}

QCoro::Task<void> VirtualClock::sleep(Duration duration, std::stop_token token) {
    throwIfCancelled(token);
    m_sleepLog.push_back(duration);

    auto sleeper = std::make_shared<Sleeper>();
    const Duration remaining = Duration::max() - m_now;
    sleeper->deadline = duration <= Duration::zero() ? m_now
                        : duration < remaining       ? m_now + duration
                                                     : Duration::max();
    sleeper->sequence = m_nextSequence++;
    {
        // The callback may run on any thread: it only raises the flag and queues the rest to
        // the clock's thread. The sleeper outlives the callback (which is destroyed first, and
        // waits for a run on another thread to finish), but not necessarily the queued call.
        std::stop_callback onStop(
            token, [this, raw = sleeper.get(), weak = std::weak_ptr<Sleeper>(sleeper)] {
                raw->cancelled.store(true, std::memory_order_release);
                QMetaObject::invokeMethod(
                    m_context.get(),
                    [this, weak] {
                        if (auto cancelled = weak.lock()) {
                            cancel(cancelled);
                        }
                    },
                    Qt::QueuedConnection);
            });
        co_await Wait(*this, sleeper);
    }
    if (sleeper->cancelled.load(std::memory_order_acquire)) {
        throw tern::CancellationError();
    }
}

void VirtualClock::advance(Duration duration) {
    if (duration > Duration::zero()) {
        m_now = duration < Duration::max() - m_now ? m_now + duration : Duration::max();
    }
    wakeDue();
}

void VirtualClock::setAutoAdvance(bool enabled) {
    m_autoAdvance = enabled;
    if (enabled && !m_pending.empty()) {
        scheduleAutoAdvance();
    }
}

void VirtualClock::add(const std::shared_ptr<Sleeper>& sleeper) {
    if (sleeper->deadline <= m_now || sleeper->cancelled.load(std::memory_order_acquire)) {
        wake(sleeper);
        return;
    }
    const auto position = std::upper_bound(
        m_pending.begin(), m_pending.end(), sleeper, [](const auto& lhs, const auto& rhs) {
            return lhs->deadline != rhs->deadline ? lhs->deadline < rhs->deadline
                                                  : lhs->sequence < rhs->sequence;
        });
    m_pending.insert(position, sleeper);
    if (m_autoAdvance) {
        scheduleAutoAdvance();
    }
}

void VirtualClock::cancel(const std::shared_ptr<Sleeper>& sleeper) {
    // Not yet added: add() sees the flag. Already woken: it throws when it resumes.
    const auto it = std::find(m_pending.begin(), m_pending.end(), sleeper);
    if (it == m_pending.end()) {
        return;
    }
    m_pending.erase(it);
    wake(sleeper);
}

void VirtualClock::wakeDue() {
    // Cancelled sleepers whose queued stop request has not arrived yet go too, so that they do
    // not hold back (or get woken by) a time jump made in between.
    const auto due = std::stable_partition(
        m_pending.begin(), m_pending.end(), [this](const std::shared_ptr<Sleeper>& sleeper) {
            return sleeper->deadline <= m_now || sleeper->cancelled.load(std::memory_order_acquire);
        });
    std::vector<std::shared_ptr<Sleeper>> woken(m_pending.begin(), due);
    m_pending.erase(m_pending.begin(), due);
    for (const auto& sleeper : woken) {
        wake(sleeper);
    }
}

void VirtualClock::wake(const std::shared_ptr<Sleeper>& sleeper) {
    QMetaObject::invokeMethod(
        m_context.get(), [sleeper] { sleeper->waiting.resume(); }, Qt::QueuedConnection);
}

void VirtualClock::scheduleAutoAdvance() {
    if (m_autoAdvanceQueued) {
        return;
    }
    m_autoAdvanceQueued = true;
    QMetaObject::invokeMethod(
        m_context.get(), [this] { autoAdvanceStep(); }, Qt::QueuedConnection);
}

void VirtualClock::autoAdvanceStep() {
    m_autoAdvanceQueued = false;
    if (!m_autoAdvance || m_pending.empty()) {
        return;
    }
    const bool anyCancelled =
        std::any_of(m_pending.begin(), m_pending.end(), [](const auto& sleeper) {
            return sleeper->cancelled.load(std::memory_order_acquire);
        });
    // A cancelled sleeper leaves without moving time; the others get the next step.
    if (!anyCancelled) {
        m_now = std::max(m_now, m_pending.front()->deadline);
    }
    wakeDue();
    if (!m_pending.empty()) {
        // Queued behind the resumptions just queued, so those run (and may sleep again) first.
        scheduleAutoAdvance();
    }
}

} // namespace vuvo
