#include "VuvoVuvad/auth/ResumeOnce.h"

#include <QMetaObject>
#include <QObject>
#include <utility>

namespace vuvo {

ResumeOnce::ResumeOnce()
    : m_context(std::make_unique<QObject>()) {}

ResumeOnce::~ResumeOnce() = default;

bool ResumeOnce::succeed(QUrl url) {
    return settle(std::move(url), nullptr);
}

bool ResumeOnce::fail(std::exception_ptr error) {
    return settle(std::nullopt, std::move(error));
}

bool ResumeOnce::isSettled() const {
    const std::lock_guard lock(m_mutex);
    return m_settled;
}

bool ResumeOnce::settle(std::optional<QUrl> url, std::exception_ptr error) {
    std::coroutine_handle<> waiter;
    {
        const std::lock_guard lock(m_mutex);
        if (m_settled) {
            return false;
        }
        m_settled = true;
        m_url = std::move(url);
        m_error = std::move(error);
        waiter = std::exchange(m_continuation, nullptr);
    }
    // Outside the lock, and through the event loop: the waiter goes on with its own work (the
    // code exchange) and must not run inside whatever handler settled it, nor on its thread.
    if (waiter) {
        QMetaObject::invokeMethod(
            m_context.get(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
    return true;
}

bool ResumeOnce::Awaiter::await_ready() const {
    const std::lock_guard lock(m_owner->m_mutex);
    return m_owner->m_settled;
}

bool ResumeOnce::Awaiter::await_suspend(std::coroutine_handle<> waiter) {
    const std::lock_guard lock(m_owner->m_mutex);
    // Settled between await_ready and here: go on without suspending.
    if (m_owner->m_settled) {
        return false;
    }
    m_owner->m_continuation = waiter;
    return true;
}

QUrl ResumeOnce::Awaiter::await_resume() const {
    const std::lock_guard lock(m_owner->m_mutex);
    if (m_owner->m_error) {
        std::rethrow_exception(m_owner->m_error);
    }
    return m_owner->m_url.value_or(QUrl());
}

} // namespace vuvo
