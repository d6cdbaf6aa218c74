#pragma once

#include "VuvoVuvad/platform/SecretStore.h"

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vuvo {

// A SecretStore in memory, for tests. Every operation completes at once. With a failure set,
// every operation throws SecretStoreError with that text instead, the way a keychain does when
// there is no keychain service; with a removal failure set, only deletions do, and the items stay.
//
// With reads held, a read answers late, as the system's keychain service does: it takes its
// answer when it starts (so operations keep their order) but hands it over only once the test
// releases the held reads, from the event loop. Release them before the store goes away.
class InMemorySecretStore final : public SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        ++m_operations;
        throwIfFailing();
        const auto it = m_items.constFind(key);
        std::optional<QString> answer =
            it == m_items.constEnd() ? std::nullopt : std::optional<QString>(*it);
        if (m_holdingReads) {
            HeldRead held{this};
            co_await held;
        }
        co_return answer;
    }

    QCoro::Task<void> write(QString key, QString value) override {
        ++m_operations;
        throwIfFailing();
        m_items.insert(std::move(key), std::move(value));
        co_return;
    }

    QCoro::Task<void> remove(QString key) override {
        ++m_operations;
        throwIfFailing();
        if (m_removalFailure) {
            throw SecretStoreError(*m_removalFailure);
        }
        m_items.remove(key);
        co_return;
    }

    // Makes every later operation fail with `reason`, for good.
    void failEveryOperation(std::string reason) { m_failure = std::move(reason); }
    // Makes later deletions fail with `reason`; std::nullopt lets them succeed again.
    void failRemovals(std::optional<std::string> reason) { m_removalFailure = std::move(reason); }

    // Reads started from now on wait for releaseReads().
    void holdReads() { m_holdingReads = true; }
    // Lets every held read go on, in the order they started, once the event loop runs; later
    // reads answer at once again.
    void releaseReads() {
        m_holdingReads = false;
        for (const std::coroutine_handle<> read : std::exchange(m_heldReads, {})) {
            QMetaObject::invokeMethod(
                m_context.get(), [read] { read.resume(); }, Qt::QueuedConnection);
        }
    }
    // Reads waiting for releaseReads().
    std::size_t heldReads() const noexcept { return m_heldReads.size(); }

    const QHash<QString, QString>& items() const noexcept { return m_items; }
    // How many operations were started, failed ones included.
    int operations() const noexcept { return m_operations; }

private:
    struct HeldRead {
        InMemorySecretStore* store;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> read) { store->m_heldReads.push_back(read); }
        void await_resume() const noexcept {}
    };

    void throwIfFailing() const {
        if (m_failure) {
            throw SecretStoreError(*m_failure);
        }
    }

    QHash<QString, QString> m_items;
    std::optional<std::string> m_failure;
    std::optional<std::string> m_removalFailure;
    int m_operations = 0;
    bool m_holdingReads = false;
    std::vector<std::coroutine_handle<>> m_heldReads;
    // Held reads resume through this object's queue, so none resumes after the store has gone.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

} // namespace vuvo
