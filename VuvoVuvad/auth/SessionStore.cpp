#include "VuvoVuvad/auth/SessionStore.h"

#include "VuvoVuvad/platform/SecretStore.h"

#include <utility>
#include <vector>

namespace vuvo {

SessionStore::SessionStore(SecretStore& secrets, Logger log)
    : m_secrets(&secrets)
    , m_log(std::move(log)) {}

QCoro::Task<std::optional<Session>> SessionStore::load() {
    // Copies: `co_return m_memory;` would move the member out (QCoro's return_value).
    if (m_memoryOnly) {
        co_return std::optional<Session>(m_memory);
    }
    const std::uint64_t changes = m_changes;
    std::optional<Session> session;
    try {
        QCoro::Task<std::optional<QString>> reading = m_secrets->read(QString(Key::session));
        const std::optional<QString> text = co_await reading;
        if (text) {
            try {
                session = Session::fromJSONText(*text);
            } catch (const tern::DecodingError&) {
                // An item this version cannot read is no session; the next sign-in replaces it.
            }
        }
    } catch (const SecretStoreError& error) {
        fallBackToMemory(error);
        co_return std::optional<Session>(m_memory);
    }
    if (changes == m_changes && !m_memoryOnly) {
        m_memory = session;
    }
    co_return session;
}

QCoro::Task<void> SessionStore::save(Session session) {
    ++m_changes;
    m_memory = session;
    if (m_memoryOnly) {
        co_return;
    }
    try {
        QCoro::Task<void> writing = m_secrets->write(QString(Key::session), session.toJSONText());
        co_await writing;
    } catch (const SecretStoreError& error) {
        fallBackToMemory(error);
    }
}

QCoro::Task<void> SessionStore::clear() {
    ++m_changes;
    m_memory.reset();
    if (m_memoryOnly) {
        co_return;
    }
    // All five deletions are queued before the first is awaited, so that an item saved right
    // after this call cannot be overtaken by them.
    std::vector<QCoro::Task<void>> removals;
    removals.push_back(m_secrets->remove(QString(Key::session)));
    for (const QLatin1StringView key : Key::legacy) {
        removals.push_back(m_secrets->remove(QString(key)));
    }
    for (QCoro::Task<void>& removal : removals) {
        try {
            co_await removal;
        } catch (const SecretStoreError& error) {
            fallBackToMemory(error);
        }
    }
}

void SessionStore::fallBackToMemory(const SecretStoreError& error) {
    if (m_memoryOnly) {
        return;
    }
    m_memoryOnly = true;
    m_log.error(QStringLiteral("keychain unavailable; the session is kept in memory until quit: ") +
                QString::fromStdString(error.description()));
}

} // namespace vuvo
