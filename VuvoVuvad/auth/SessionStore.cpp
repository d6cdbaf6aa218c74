#include "VuvoVuvad/auth/SessionStore.h"

#include "VuvoVuvad/platform/DurableDefaults.h"
#include "VuvoVuvad/platform/SecretStore.h"
#include "core/support/Error.h"

#include <exception>
#include <utility>
#include <vector>

namespace vuvo {

SessionStore::SessionStore(SecretStore& secrets, DurableDefaults* settings, Logger log)
    : m_secrets(&secrets)
    , m_settings(settings)
    , m_log(std::move(log))
    , m_signedOut(settings && settings->boolean(Key::signedOut).value_or(false)) {}

QCoro::Task<std::optional<Session>> SessionStore::load() {
    // Copies: `co_return m_memory;` would move the member out (QCoro's return_value).
    if (m_memoryOnly) {
        co_return std::optional<Session>(m_memory);
    }
    // What the keychain may still hold after a sign-out is not the user's session any more.
    if (m_signedOut) {
        co_return std::nullopt;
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
    const std::uint64_t change = ++m_changes;
    m_memory = session;
    if (m_memoryOnly) {
        co_return;
    }
    try {
        QCoro::Task<void> writing = m_secrets->write(QString(Key::session), session.toJSONText());
        co_await writing;
    } catch (const SecretStoreError& error) {
        fallBackToMemory(error);
        co_return;
    }
    // The keychain carries out operations in the order they start: when no clear() started after
    // this save, this session is what the keychain holds now.
    if (change == m_changes) {
        const std::uint64_t before = m_settings ? m_settings->mark() : 0;
        setSignedOut(false);
        co_await markSaved(before);
    }
}

QCoro::Task<void> SessionStore::clear() {
    ++m_changes;
    m_memory.reset();
    const std::uint64_t before = m_settings ? m_settings->mark() : 0;
    setSignedOut(true);
    if (m_memoryOnly) {
        co_await markSaved(before);
        co_return;
    }
    // All five deletions are queued before the first is awaited, so that an item saved right
    // after this call cannot be overtaken by them.
    std::vector<QCoro::Task<void>> removals;
    removals.push_back(m_secrets->remove(QString(Key::session)));
    for (const QLatin1StringView key : Key::legacy) {
        removals.push_back(m_secrets->remove(QString(key)));
    }
    // A crash after the sign-out must not bring the session back at the next start.
    co_await markSaved(before);
    std::exception_ptr failure;
    for (QCoro::Task<void>& removal : removals) {
        try {
            co_await removal;
        } catch (const SecretStoreError&) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    // The mark stays either way: a deletion reported as done does not prove that the item is gone.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void SessionStore::setSignedOut(bool signedOut) {
    m_signedOut = signedOut;
    if (!m_settings) {
        return;
    }
    try {
        if (signedOut) {
            m_settings->setBoolean(Key::signedOut, true);
        } else {
            m_settings->remove(Key::signedOut);
        }
    } catch (const tern::Error& error) {
        // The mark still holds for this run; only a later run may not see the change.
        m_log.error(QStringLiteral("the sign-out mark could not be saved in the settings: ") +
                    QString::fromStdString(error.description()));
    }
}

QCoro::Task<void> SessionStore::markSaved(std::uint64_t before) {
    if (!m_settings) {
        co_return;
    }
    try {
        co_await m_settings->durable(before);
    } catch (const tern::Error& error) {
        m_log.error(QStringLiteral("the sign-out mark could not be saved in the settings: ") +
                    QString::fromStdString(error.description()));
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
