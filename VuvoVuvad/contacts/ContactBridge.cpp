#include "VuvoVuvad/contacts/ContactBridge.h"

#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "VuvoVuvad/runtime/Offload.h"
#include "core/messages/Handle.h"
#include "core/messages/HandleNormalizer.h"

#include <exception>
#include <utility>

namespace vuvo {

namespace {

using Property = AddressBook::Property;
using Status = AddressBook::Status;

const AddressBook::Properties expansionProperties{Property::emailAddresses, Property::phoneNumbers};
const AddressBook::Properties indexProperties{Property::givenName, Property::familyName,
                                              Property::organizationName, Property::phoneNumbers,
                                              Property::emailAddresses};

bool isReadable(Status status) {
    return status == Status::authorized || status == Status::limited;
}

// Trimmed and lower-cased, empty ones dropped: the key matchHint gives an email handle.
void collectEmailKeys(const AddressBook::Contact& contact, std::vector<std::string>& keys) {
    keys.clear();
    for (const std::string& address : contact.emailAddresses) {
        std::string key = tern::Handle::normalizedEmail(address);
        if (!key.empty()) {
            keys.push_back(std::move(key));
        }
    }
}

// Numbers with too few digits have no key and are dropped.
void collectPhoneKeys(const AddressBook::Contact& contact, std::vector<std::string>& keys) {
    keys.clear();
    for (const std::string& number : contact.phoneNumbers) {
        if (std::optional<std::string> key =
                tern::HandleNormalizer::matchHint(tern::Handle::phone(number))) {
            keys.push_back(std::move(*key));
        }
    }
}

// Runs `enumerate` with `visit` and gives back the malformed count, or the error's description
// when the pass failed (after visiting what it read before).
struct Pass {
    std::int64_t malformed = 0;
    std::optional<QString> error;
};

template <typename Visit>
Pass runPass(const AddressBook::Enumeration& enumerate, Visit visit) {
    Pass pass;
    try {
        pass.malformed = enumerate(AddressBook::ContactVisitor(std::move(visit)));
    } catch (...) {
        pass.error = describe(std::current_exception());
    }
    return pass;
}

struct ExpandResult {
    std::unordered_set<std::string> hints;
    std::int64_t scanned = 0;
    Pass pass;
};

// Worker side of expand(): touches only what it was given.
ExpandResult expandHints(const AddressBook::Enumeration& enumerate,
                         std::unordered_set<std::string> given) {
    ExpandResult result;
    std::unordered_set<std::string> expanded = given;
    std::vector<std::string> emails;
    std::vector<std::string> phones;
    const auto linked = [&](const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
            if (given.contains(key)) {
                return true;
            }
        }
        return false;
    };
    result.pass = runPass(enumerate, [&](const AddressBook::Contact& contact) {
        ++result.scanned;
        collectEmailKeys(contact, emails);
        collectPhoneKeys(contact, phones);
        if (linked(emails) || linked(phones)) {
            expanded.insert(emails.begin(), emails.end());
            expanded.insert(phones.begin(), phones.end());
        }
    });
    result.hints = result.pass.error ? std::move(given) : std::move(expanded);
    return result;
}

struct IndexResult {
    ContactBridge::IdentityIndex index;
    Pass pass;
};

// Worker side of the identity index.
IndexResult indexContacts(const AddressBook::Enumeration& enumerate) {
    IndexResult result;
    ContactBridge::IdentityIndex& index = result.index;
    Pass& pass = result.pass;
    std::vector<std::string> phones;
    pass = runPass(enumerate, [&](const AddressBook::Contact& contact) {
        std::string name = contact.givenName;
        if (!contact.familyName.empty()) {
            if (!name.empty()) {
                name += ' ';
            }
            name += contact.familyName;
        }
        if (name.empty()) {
            name = contact.organizationName;
        }
        ContactBridge::Identity identity;
        collectEmailKeys(contact, identity.emails);
        if (name.empty() && identity.emails.empty()) {
            return;
        }
        if (!name.empty()) {
            identity.name = std::move(name);
        }
        // Set, not merged: a later contact takes over a key an earlier one had.
        collectPhoneKeys(contact, phones);
        for (const std::string& key : phones) {
            index.insert_or_assign(key, identity);
        }
        for (const std::string& key : identity.emails) {
            index.insert_or_assign(key, identity);
        }
    });
    if (pass.error) {
        index.clear(); // entries gathered before the failure are dropped
    }
    return result;
}

} // namespace

ContactBridge::ContactBridge(LogSink& logSink, std::unique_ptr<AddressBook> store)
    : m_log(logSink, QStringLiteral("contacts"))
    , m_store(std::move(store)) {}

AddressBook::Status ContactBridge::status() const {
    return m_store->authorizationStatus();
}

ContactBridge::Availability ContactBridge::availability() const {
    return availability(status());
}

QString ContactBridge::rawStatusName() const {
    return rawStatusName(status());
}

ContactBridge::Availability ContactBridge::availability(AddressBook::Status status) {
    switch (status) {
    case Status::restricted:
    case Status::denied:
        return Availability::denied;
    case Status::authorized:
    case Status::limited:
        return Availability::granted;
    case Status::notDetermined:
        break;
    }
    return Availability::notDetermined;
}

QString ContactBridge::rawStatusName(AddressBook::Status status) {
    switch (status) {
    case Status::notDetermined:
        return QStringLiteral("notDetermined");
    case Status::restricted:
        return QStringLiteral("restricted");
    case Status::denied:
        return QStringLiteral("denied");
    case Status::authorized:
        return QStringLiteral("authorized");
    case Status::limited:
        return QStringLiteral("limited");
    }
    return QStringLiteral("unknown(%1)").arg(static_cast<int>(status));
}

bool ContactBridge::readable() const {
    return isReadable(status());
}

QCoro::Task<bool> ContactBridge::requestAccess() {
    const Status before = status();
    m_log.info(
        QStringLiteral("contacts access requested; status is %1").arg(rawStatusName(before)));
    if (isReadable(before)) {
        co_return true;
    }
    if (before == Status::restricted || before == Status::denied) {
        co_return false;
    }
    bool granted = false;
    try {
        granted = co_await m_store->requestAccess();
    } catch (const std::exception& error) {
        // Only a yes counts; the error is kept in the log rather than dropped unseen.
        m_log.error(QStringLiteral("contacts request failed: %1").arg(describe(error)));
    }
    m_log.info(
        QStringLiteral("contacts request returned %1; status is now %2")
            .arg(granted ? QStringLiteral("true") : QStringLiteral("false"), rawStatusName()));
    co_return granted;
}

QCoro::Task<ContactBridge::Expansion> ContactBridge::expand(std::unordered_set<std::string> hints) {
    const Status current = status();
    const auto given = static_cast<std::int64_t>(hints.size());
    if (hints.empty() || !isReadable(current)) {
        m_log.info(QStringLiteral("address book not consulted; status %1, %2 hints")
                       .arg(rawStatusName(current))
                       .arg(given));
        co_return Expansion{std::move(hints), 0, 0};
    }
    // The worker owns the hints. Its lambda is a named local: GCC 12 frees the captures of a
    // lambda temporary inside a co_await expression while the worker still uses them.
    auto work = [enumerate = m_store->enumeration(expansionProperties),
                 given = std::move(hints)]() mutable {
        return expandHints(enumerate, std::move(given));
    };
    ExpandResult result = co_await offload(std::move(work));
    if (result.pass.error) {
        m_log.error(QStringLiteral("could not read the address book: %1").arg(*result.pass.error));
        co_return Expansion{std::move(result.hints), 0, result.scanned};
    }
    const auto added = static_cast<std::int64_t>(result.hints.size()) - given;
    m_log.info(QStringLiteral(
                   "address book: %1 contacts scanned, %2 identifiers added to %3 from the graph")
                   .arg(result.scanned)
                   .arg(added)
                   .arg(given));
    logMalformed(result.pass.malformed);
    co_return Expansion{std::move(result.hints), added, result.scanned};
}

ContactBridge::IdentityIndex ContactBridge::buildIdentityIndex() {
    if (!readable()) {
        return {};
    }
    IndexResult result = indexContacts(m_store->enumeration(indexProperties));
    logIndexOutcome(result.index.size(), result.pass.error, result.pass.malformed);
    return std::move(result.index);
}

QCoro::Task<ContactBridge::IdentityIndex> ContactBridge::buildIdentityIndexAsync() {
    if (!readable()) {
        co_return IdentityIndex{};
    }
    auto work = [enumerate = m_store->enumeration(indexProperties)]() {
        return indexContacts(enumerate);
    }; // a named local, as in expand()
    IndexResult result = co_await offload(std::move(work));
    logIndexOutcome(result.index.size(), result.pass.error, result.pass.malformed);
    co_return std::move(result.index);
}

void ContactBridge::logIndexOutcome(std::size_t entries, const std::optional<QString>& error,
                                    std::int64_t malformed) const {
    if (error) {
        m_log.error(QStringLiteral("could not build identity index: %1").arg(*error));
        return;
    }
    m_log.info(QStringLiteral("address-book index: %1 handle->identity entries").arg(entries));
    logMalformed(malformed);
}

void ContactBridge::logMalformed(std::int64_t malformed) const {
    if (malformed > 0) {
        m_log.info(QStringLiteral("address book: %1 malformed cards skipped").arg(malformed));
    }
}

std::optional<ContactBridge::Identity> ContactBridge::identity(const std::string& handle,
                                                               const IdentityIndex& index) {
    if (index.empty()) {
        return std::nullopt;
    }
    const auto key = tern::HandleNormalizer::matchHint(tern::Handle::classify(handle));
    if (!key) {
        return std::nullopt;
    }
    const auto found = index.find(*key);
    if (found == index.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace vuvo
