#pragma once

#include <QUrl>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

class QObject;

namespace vuvo {

// Hands the outcome of a browser sign-in (the callback URL, or an error) to the sign-in waiting
// for it, exactly once. The callback, a cancel and the time-out may race; whichever settles first
// counts and the others do nothing. succeed() and fail() may be called from any thread; the waiter
// is always resumed from the event loop of the thread that created this object, never inside the
// call that settled it.
//
// Create it on the waiting (main) thread and keep it alive until the wait has returned (the
// waiter holds a shared_ptr).
class ResumeOnce {
public:
    ResumeOnce();
    ~ResumeOnce();

    ResumeOnce(const ResumeOnce&) = delete;
    ResumeOnce& operator=(const ResumeOnce&) = delete;

    // Settle with a callback URL / an error. True when this call settled it; false when it was
    // settled already.
    bool succeed(QUrl url);
    bool fail(std::exception_ptr error);
    template <typename E>
    bool fail(E error) {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    bool isSettled() const;

    class Awaiter {
    public:
        explicit Awaiter(ResumeOnce& owner)
            : m_owner(&owner) {}
        bool await_ready() const;
        bool await_suspend(std::coroutine_handle<> waiter);
        // The URL, or the error rethrown.
        QUrl await_resume() const;

    private:
        ResumeOnce* m_owner;
    };

    // co_await resumeOnce.wait(): returns at once when already settled. One waiter at a time.
    Awaiter wait() { return Awaiter(*this); }

private:
    bool settle(std::optional<QUrl> url, std::exception_ptr error);

    mutable std::mutex m_mutex;
    bool m_settled = false;
    std::optional<QUrl> m_url;
    std::exception_ptr m_error;
    std::coroutine_handle<> m_continuation;
    // Resumptions are queued to this object, so they run on its thread's event loop.
    std::unique_ptr<QObject> m_context;
};

} // namespace vuvo
