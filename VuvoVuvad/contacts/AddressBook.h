#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vuvo {

// The user's address book as the contact bridge needs it: an authorisation status, a request for
// access, and a pass over every contact that fetches only the properties asked for. A folder of
// vCards is the back end here (VCardAddressBook); tests use InMemoryAddressBook.
class AddressBook {
public:
    // The platform's authorisation values. A platform may report values beyond these; they are
    // carried as they are (static_cast) and read as "not determined" by the bridge.
    enum class Status : int {
        notDetermined = 0,
        restricted = 1,
        denied = 2,
        authorized = 3,
        limited = 4,
    };

    enum class Property : unsigned {
        givenName = 1u << 0,
        familyName = 1u << 1,
        organizationName = 1u << 2,
        phoneNumbers = 1u << 3,
        emailAddresses = 1u << 4,
    };

    // The properties one enumeration fetches; the others stay empty in every Contact it visits.
    class Properties {
    public:
        constexpr Properties(std::initializer_list<Property> properties) {
            for (const Property property : properties) {
                m_bits |= static_cast<unsigned>(property);
            }
        }
        constexpr bool contains(Property property) const {
            return (m_bits & static_cast<unsigned>(property)) != 0;
        }

    private:
        unsigned m_bits = 0;
    };

    // One contact, with the fetched properties only. Phone numbers are display strings and email
    // addresses are as written: the bridge computes match keys from them.
    struct Contact {
        std::string givenName;
        std::string familyName;
        std::string organizationName;
        std::vector<std::string> phoneNumbers;
        std::vector<std::string> emailAddresses;

        bool operator==(const Contact&) const = default;
    };

    using ContactVisitor = std::function<void(const Contact&)>;

    // One pass over the whole address book, visiting every contact in the address book's order.
    // It owns everything it reads, so it may run on a worker thread while the main thread goes on.
    // Returns how many malformed entries it skipped; throws AddressBookError when the address book
    // cannot be read, after visiting the contacts read before the failure.
    using Enumeration = std::function<std::int64_t(const ContactVisitor&)>;

    virtual ~AddressBook() = default;

    // Read afresh on every call, never cached. Main thread.
    virtual Status authorizationStatus() const = 0;

    // Asks the user for access when the status is not determined and waits for the answer; the
    // answer of an earlier request otherwise. May throw when the answer cannot be recorded.
    // Main thread.
    virtual QCoro::Task<bool> requestAccess() = 0;

    // Prepares one pass (main thread) that fetches `properties`; run it on any thread.
    virtual Enumeration enumeration(Properties properties) const = 0;
};

} // namespace vuvo
