#pragma once

#include "VuvoVuvad/contacts/AddressBook.h"
#include "VuvoVuvad/contacts/AddressBookError.h"

#include <optional>
#include <utility>

namespace vuvo {

// An address book held in memory, for tests: contacts in order, any status value, a scripted
// answer to the access request and, optionally, a read failure after a number of contacts.
class InMemoryAddressBook final : public AddressBook {
public:
    void setContacts(std::vector<Contact> contacts) { m_contacts = std::move(contacts); }
    void setStatus(Status status) { m_status = status; }
    void setStatus(int rawStatus) { m_status = static_cast<Status>(rawStatus); }

    // What the user answers when asked; the status becomes authorized or denied accordingly.
    void setAnswer(bool granted) { m_answer = granted; }
    // The request delivers an error instead of recording an answer.
    void setRequestFailure(std::optional<std::string> description) {
        m_requestFailure = std::move(description);
    }
    // Every enumeration fails with `description` after visiting `contactsBefore` contacts.
    void setReadFailure(std::size_t contactsBefore, std::string description) {
        m_readFailure = std::pair{contactsBefore, std::move(description)};
    }
    void setMalformedEntries(std::int64_t count) { m_malformed = count; }

    int timesAsked() const noexcept { return m_timesAsked; }
    int enumerations() const noexcept { return m_enumerations; }

    Status authorizationStatus() const override { return m_status; }

    QCoro::Task<bool> requestAccess() override {
        if (m_status == Status::authorized || m_status == Status::limited) {
            co_return true;
        }
        if (m_status == Status::denied || m_status == Status::restricted) {
            co_return false;
        }
        ++m_timesAsked;
        if (m_requestFailure) {
            throw AddressBookError(*m_requestFailure);
        }
        m_status = m_answer ? Status::authorized : Status::denied;
        co_return m_answer;
    }

    Enumeration enumeration(Properties properties) const override {
        ++m_enumerations;
        return [contacts = m_contacts, failure = m_readFailure, malformed = m_malformed,
                properties](const ContactVisitor& visit) {
            std::size_t visited = 0;
            for (const Contact& contact : contacts) {
                if (failure && visited == failure->first) {
                    throw AddressBookError(failure->second);
                }
                visit(fetched(contact, properties));
                ++visited;
            }
            if (failure && visited == failure->first) {
                throw AddressBookError(failure->second);
            }
            return malformed;
        };
    }

private:
    // Only the asked-for properties, as a real store hands them out.
    static Contact fetched(const Contact& contact, Properties properties) {
        Contact result;
        if (properties.contains(Property::givenName)) {
            result.givenName = contact.givenName;
        }
        if (properties.contains(Property::familyName)) {
            result.familyName = contact.familyName;
        }
        if (properties.contains(Property::organizationName)) {
            result.organizationName = contact.organizationName;
        }
        if (properties.contains(Property::phoneNumbers)) {
            result.phoneNumbers = contact.phoneNumbers;
        }
        if (properties.contains(Property::emailAddresses)) {
            result.emailAddresses = contact.emailAddresses;
        }
        return result;
    }

    std::vector<Contact> m_contacts;
    Status m_status = Status::notDetermined;
    bool m_answer = false;
    std::optional<std::string> m_requestFailure;
    std::optional<std::pair<std::size_t, std::string>> m_readFailure;
    std::int64_t m_malformed = 0;
    int m_timesAsked = 0;
    mutable int m_enumerations = 0;
};

} // namespace vuvo
