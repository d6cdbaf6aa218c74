#pragma once

#include "VuvoVuvad/runtime/Clock.h"

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vuvo {

// A clock for tests: time stands still until the test moves it. advance() jumps forward and wakes
// every sleeper whose deadline has passed, in deadline order (sleepers with the same deadline in
// the order they started). With auto-advance on, whenever sleeps are pending and the event loop
// gets to it, time jumps to the earliest deadline, so a task that waits 900 seconds finishes at
// once in real time while observing 900 seconds on the clock.
//
// Woken sleepers resume from the event loop, never inside advance(), exactly as a real timer
// would resume them. All sleepers woken by one advance() see the time it moved to. Monotonic time
// starts at zero; wall time at the given date. Use it on one thread; a stop request may come from
// any thread.
//
// Auto-advance jumps as soon as the loop runs its queued calls: a task that is meanwhile waiting
// for something real (a network answer, offloaded work) does not hold the clock back, so tests
// that interleave real work with several sleeping tasks should advance by hand.
class VirtualClock final : public Clock {
public:
    // 2024-03-01T12:00:00Z.
    static tern::Date defaultWallStart();

    explicit VirtualClock(tern::Date wallStart = defaultWallStart());
    ~VirtualClock() override;

    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    Duration now() const override;
    tern::Date wallNow() const override;
    QCoro::Task<void> sleep(Duration duration, std::stop_token token = {}) override;

    // Moves time forward by `duration` (nothing for zero or less) and queues the resumption of
    // every sleeper whose deadline is now reached.
    void advance(Duration duration);

    void setAutoAdvance(bool enabled);
    bool autoAdvance() const noexcept { return m_autoAdvance; }

    // Sleeps started and neither woken nor cancelled yet.
    std::size_t pendingSleeps() const noexcept { return m_pending.size(); }
    // The durations of all sleeps started on this clock, in the order they were asked for.
    const std::vector<Duration>& sleepLog() const noexcept { return m_sleepLog; }
    void clearSleepLog() { m_sleepLog.clear(); }

private:
    struct Sleeper;
    class Wait;

    void add(const std::shared_ptr<Sleeper>& sleeper);
    void cancel(const std::shared_ptr<Sleeper>& sleeper);
    void wakeDue();
    void wake(const std::shared_ptr<Sleeper>& sleeper);
    void scheduleAutoAdvance();
    void autoAdvanceStep();

    Duration m_now{};
    tern::Date m_wallStart;
    bool m_autoAdvance = false;
    bool m_autoAdvanceQueued = false;
    std::uint64_t m_nextSequence = 0;
    std::vector<std::shared_ptr<Sleeper>> m_pending; // by deadline, then sequence
    std::vector<Duration> m_sleepLog;
    // Queued resumptions and stop requests are delivered to this object, so none arrives after
    // the clock has gone.
    std::unique_ptr<QObject> m_context;
};

} // namespace vuvo
