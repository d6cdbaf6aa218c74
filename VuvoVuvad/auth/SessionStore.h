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

class DurableDefaults;
class SecretStore;
class SecretStoreError;

// Where the session survives a restart: the JSON of one Session in the keychain item "session".
//
// When the keychain cannot be used (no keychain service, a locked keyring), the session is kept in
// memory for the rest of the run instead, starting from the one last read or saved here, and one
// error line says why; nothing is written anywhere else. The user then stays signed in until quit.
//
// A sign-out must hold even when the keychain keeps the item (a failed deletion, or a locked
// keyring, where the Secret Service reports a deletion that did not happen as done). So clear()
// first sets the sign-out mark in the user defaults, and the mark stays until a new session has
// reached the keychain: while it is set, the stored item is never read back, and the auth service
// deletes it again at every start.
//
// Used on the main thread. The secret store, the settings store and the log sink must outlive
// this object, and this object every operation it started.
class SessionStore {
public:
    struct Key {
        static constexpr QLatin1StringView session{"session"};
        // An older layout kept one item per field; these are only ever deleted.
        static constexpr std::array<QLatin1StringView, 4> legacy{
            QLatin1StringView("refreshToken"), QLatin1StringView("uid"),
            QLatin1StringView("accountEmail"), QLatin1StringView("accountHandle")};
        // The user-defaults key of the sign-out mark: true from a sign-out until a new session
        // is stored in the keychain.
        static constexpr const char* signedOut = "session.signedOut";
    };

    // Without a settings store (nullptr) the sign-out mark is kept for this run only.
    SessionStore(SecretStore& secrets, DurableDefaults* settings, Logger log);

    // The stored session; nothing when none is stored, the stored text does not decode or the
    // sign-out mark is set.
    QCoro::Task<std::optional<Session>> load();
    // Replaces the stored session. Once it is in the keychain, and no clear() started meanwhile,
    // the sign-out mark is lifted, and the save ends once that is on disk.
    QCoro::Task<void> save(Session session);
    // Sets the sign-out mark, then deletes the "session" item and the four legacy items, and ends
    // once the mark is on disk as well. Throws SecretStoreError, after trying all five, when the
    // keychain failed to delete one.
    QCoro::Task<void> clear();

    // The keychain failed during this run; the session lives in memory only.
    bool isMemoryOnly() const noexcept { return m_memoryOnly; }
    // A sign-out has not been followed by a new session in the keychain.
    bool isSignedOut() const noexcept { return m_signedOut; }

private:
    void fallBackToMemory(const SecretStoreError& error);
    void setSignedOut(bool signedOut);
    // Waits until the mark's change, written after `before`, is on disk; a failure is logged, the
    // change holding for this run.
    QCoro::Task<void> markSaved(std::uint64_t before);

    SecretStore* m_secrets;
    DurableDefaults* m_settings;
    Logger m_log;
    bool m_memoryOnly = false;
    // The sign-out mark as this run knows it; the settings store keeps it for the next run.
    bool m_signedOut = false;
    // The session as this run last knew it: what fallBackToMemory() keeps.
    std::optional<Session> m_memory;
    // Counts saves and clears, so that a read that finishes after one of them does not put an
    // older session back into memory, and a save overtaken by a clear does not lift the mark.
    std::uint64_t m_changes = 0;
};

} // namespace vuvo
