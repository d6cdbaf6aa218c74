#pragma once

#include "VuvoVuvad/platform/SecretStore.h"

#include <QHash>
#include <QString>
#include <optional>
#include <string>
#include <utility>

namespace vuvo {

// A SecretStore in memory, for tests. Every operation completes at once. With a failure set,
// every operation throws SecretStoreError with that text instead, the way a keychain does when
// there is no keychain service; with a removal failure set, only deletions do, and the items stay.
class InMemorySecretStore final : public SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        ++m_operations;
        throwIfFailing();
        const auto it = m_items.constFind(key);
        co_return it == m_items.constEnd() ? std::nullopt : std::optional<QString>(*it);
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

    const QHash<QString, QString>& items() const noexcept { return m_items; }
    // How many operations were started, failed ones included.
    int operations() const noexcept { return m_operations; }

private:
    void throwIfFailing() const {
        if (m_failure) {
            throw SecretStoreError(*m_failure);
        }
    }

    QHash<QString, QString> m_items;
    std::optional<std::string> m_failure;
    std::optional<std::string> m_removalFailure;
    int m_operations = 0;
};

} // namespace vuvo
