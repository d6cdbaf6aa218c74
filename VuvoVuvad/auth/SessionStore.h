#pragma once

#include "VuvoVuvad/auth/Session.h"
#include "VuvoVuvad/log/Log.h"

#include <QCoro/QCoroTask>
#include <QLatin1StringView>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace vuvo {

class SecretStore;
class SecretStoreError;

// Where the session survives a restart: the JSON of one Session in the keychain item "session".
//
// When the keychain cannot be used (no keychain service, a locked keyring), the session is kept in
// memory for the rest of the run instead, starting from the one last read or saved here, and one
// error line says why; nothing is written anywhere else. The user then stays signed in until quit.
//
// Used on the main thread. The secret store and the log sink must outlive this object, and this
// object every operation it started.
class SessionStore {
public:
    struct Key {
        static constexpr QLatin1StringView session{"session"};
        // An older layout kept one item per field; these are only ever deleted.
        static constexpr std::array<QLatin1StringView, 4> legacy{
            QLatin1StringView("refreshToken"), QLatin1StringView("uid"),
            QLatin1StringView("accountEmail"), QLatin1StringView("accountHandle")};
    };

    SessionStore(SecretStore& secrets, Logger log);

    // The stored session; nothing when none is stored or the stored text does not decode.
    QCoro::Task<std::optional<Session>> load();
    // Replaces the stored session.
    QCoro::Task<void> save(Session session);
    // Deletes the "session" item and the four legacy items.
    QCoro::Task<void> clear();

    // The keychain failed during this run; the session lives in memory only.
    bool isMemoryOnly() const noexcept { return m_memoryOnly; }

private:
    void fallBackToMemory(const SecretStoreError& error);

    SecretStore* m_secrets;
    Logger m_log;
    bool m_memoryOnly = false;
    // The session as this run last knew it: what fallBackToMemory() keeps.
    std::optional<Session> m_memory;
    // Counts saves and clears, so that a read that finishes after one of them does not put an
    // older session back into memory.
    std::uint64_t m_changes = 0;
};

} // namespace vuvo
