#include "VuvoVuvad/runtime/BootTimeClock.h"

#include "VuvoVuvad/runtime/Cancellation.h"
#include "core/support/Error.h"

#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <coroutine>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace vuvo {

namespace {

std::string errnoText(int error) {
    return std::generic_category().message(error);
}

timespec toTimespec(Clock::Duration duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec result{};
    result.tv_sec = static_cast<time_t>(seconds.count());
    result.tv_nsec = static_cast<long>((duration - seconds).count());
    return result;
}

// One sleep's timer. It owns its descriptor, so the descriptor is closed however the sleep ends.
class BootTimer {
public:
    BootTimer()
        : m_fd(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
        if (m_fd < 0) {
            throw tern::Error(
                "Could not create a timer on the boot-time clock: " + errnoText(errno) + ".");
        }
    }
    ~BootTimer() { ::close(m_fd); }

    BootTimer(const BootTimer&) = delete;
    BootTimer& operator=(const BootTimer&) = delete;

    int fd() const noexcept { return m_fd; }

    void armAt(Clock::Duration deadline) const {
        itimerspec timerValue{};
        timerValue.it_value = toTimespec(deadline);
        if (::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &timerValue, nullptr) != 0) {
            throw tern::Error("Could not arm a timer on the boot-time clock: " + errnoText(errno) +
                              ".");
        }
    }

    // Safe from any thread while the timer exists: a relative expiry of one nanosecond makes the
    // descriptor readable at once. A zero expiry would disarm the timer instead.
    void fireNow() const noexcept {
        itimerspec timerValue{};
        timerValue.it_value.tv_nsec = 1;
        ::timerfd_settime(m_fd, 0, &timerValue, nullptr);
    }

    void drain() const noexcept {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto ignored = ::read(m_fd, &expirations, sizeof expirations);
    }

private:
    int m_fd;
};

// Suspends until the notifier reports its descriptor readable. The resumption happens in the
// notifier's activation, on the notifier's thread, straight from the event loop; Qt guards the
// notifier against being destroyed from inside its own activation, which is what happens when
// the sleep returns.
class Readable {
public:
    explicit Readable(QSocketNotifier& notifier)
        : m_notifier(notifier) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting) {
        m_connection = QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier,
                                        [this, waiting] {
                                            QObject::disconnect(m_connection);
                                            m_notifier.setEnabled(false);
                                            waiting.resume();
                                        });
        m_notifier.setEnabled(true);
    }

    void await_resume() const noexcept {}

private:
    QSocketNotifier& m_notifier;
    QMetaObject::Connection m_connection;
};

} // namespace

Clock::Duration BootTimeClock::now() const {
    timespec timerValue{};
    ::clock_gettime(CLOCK_BOOTTIME, &timerValue);
    return std::chrono::seconds(timerValue.tv_sec) + std::chrono::nanoseconds(timerValue.tv_nsec);
}

tern::Date BootTimeClock::wallNow() const {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

QCoro::Task<void> BootTimeClock::sleep(Duration duration, std::stop_token token) {
    throwIfCancelled(token);

    // Declared in this order so that the stop callback is gone (and any run of it on another
    // thread has finished) before the notifier and then the descriptor go away.
    BootTimer timer;
    const Duration start = now();
    const Duration remaining = Duration::max() - start;
    timer.armAt(duration <= Duration::zero()
                    ? start
                    : start + (duration < remaining ? duration : remaining));
    QSocketNotifier notifier(timer.fd(), QSocketNotifier::Read);
    notifier.setEnabled(false);

    std::atomic<bool> cancelled{false};
    {
        std::stop_callback onStop(token, [&timer, &cancelled] {
            cancelled.store(true, std::memory_order_release);
            timer.fireNow();
        });
        co_await Readable(notifier);
    }
    timer.drain();

    if (cancelled.load(std::memory_order_acquire)) {
        throw tern::CancellationError();
    }
}

} // namespace vuvo
