#pragma once

// CONTRACT (lead): the identity types below are fixed; the contacts helper completes the class.

#include "VuvoVuvad/contacts/AddressBook.h"
#include "VuvoVuvad/log/Log.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vuvo {

// The agent's only contact with the user's address book: widens the backend's known-contact
// hints, builds the identity index that names participants, and asks for access.
//
// Main thread. Each enumeration of the address book runs on a worker (offload) and its results
// come back to the main thread; the status is read afresh on every call, never cached. Logs to
// the "contacts" category, never a name, number or address.
class ContactBridge {
public:
    // How the menu shows the authorisation.
    enum class Availability { granted, denied, notDetermined };

    // A person as the address book knows them.
    struct Identity {
        std::optional<std::string> name;
        // Trimmed and lower-cased, in the address book's order.
        std::vector<std::string> emails;

        bool operator==(const Identity&) const = default;
    };

    // Match key (HandleNormalizer::matchHint) → Identity.
    using IdentityIndex = std::unordered_map<std::string, Identity>;

    // What expand() made of the hints.
    struct Expansion {
        std::unordered_set<std::string> hints; // the given hints and every identifier added
        std::int64_t added = 0;                // hints.size() minus the number given
        std::int64_t scanned = 0;              // contacts read

        bool operator==(const Expansion&) const = default;
    };

    ContactBridge(LogSink& logSink, std::unique_ptr<AddressBook> store);

    AddressBook::Status status() const;
    Availability availability() const;
    QString rawStatusName() const;

    // Not determined (0) → notDetermined; restricted (1), denied (2) → denied; authorised (3),
    // limited (4) → granted; any other value → notDetermined.
    static Availability availability(AddressBook::Status status);
    // "notDetermined", "restricted", "denied", "authorized", "limited", "unknown(<n>)".
    static QString rawStatusName(AddressBook::Status status);

    // Asks the store for access when the status is neither granted nor refused and returns the
    // answer; an error delivered with the answer counts as no.
    QCoro::Task<bool> requestAccess();

    // Every contact that shares an email address or, failing that, a phone number with `hints`
    // adds all its other addresses and numbers (as match keys). Only the given hints link a
    // contact, not identifiers another contact added. Without readable access, or with no hints,
    // the address book is not read. Never fails: a read error leaves the hints as they are.
    QCoro::Task<Expansion> expand(std::unordered_set<std::string> hints);

    // Match key → identity for every contact with a name or an email; the contact enumerated later
    // wins a key both have. Empty without readable access or when the address book cannot be read.
    // Blocks the calling thread for the whole enumeration.
    IdentityIndex buildIdentityIndex();

    // The same index, with the enumeration on a worker thread, so that the main thread's event
    // loop keeps running while a large address book is read. This is the form the scan uses.
    QCoro::Task<IdentityIndex> buildIdentityIndexAsync();

    // The identity of a raw handle: its match key looked up in the index. Pure; any thread.
    static std::optional<Identity> identity(const std::string& handle, const IdentityIndex& index);

private:
    bool readable() const;
    void logIndexOutcome(std::size_t entries, const std::optional<QString>& error,
                         std::int64_t malformed) const;
    void logMalformed(std::int64_t malformed) const;

    Logger m_log;
    std::unique_ptr<AddressBook> m_store;
};

} // namespace vuvo
