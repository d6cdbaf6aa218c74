// Feeds arbitrary bytes to the vCard parser as one file of the address book. Whatever the input,
// it must not crash, its counts must match what it visited, every text it hands out must be
// UTF-8, and a pass that asks for fewer properties must see the same cards with only those filled.
#include "VuvoVuvad/contacts/AddressBook.h"
#include "VuvoVuvad/contacts/VCardParser.h"
#include "core/support/UTF8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vuvo::AddressBook;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool isText(const std::string& text) {
    return tern::UTF8::isValid(text);
}

std::vector<AddressBook::Contact> read(std::string_view data, AddressBook::Properties properties,
                                       vuvo::VCardParser::Outcome& outcome) {
    std::vector<AddressBook::Contact> contacts;
    outcome = vuvo::VCardParser::parse(
        data, properties, [&contacts](const auto& contact) { contacts.push_back(contact); });
    return contacts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using Property = AddressBook::Property;

    vuvo::VCardParser::Outcome all;
    const auto contacts =
        read(text,
             {Property::givenName, Property::familyName, Property::organizationName,
              Property::phoneNumbers, Property::emailAddresses},
             all);
    require(all.cards == static_cast<std::int64_t>(contacts.size()));
    require(all.malformed >= 0);
    for (const auto& contact : contacts) {
        require(isText(contact.givenName) && isText(contact.familyName) &&
                isText(contact.organizationName));
        for (const auto& number : contact.phoneNumbers) {
            require(!number.empty() && isText(number));
        }
        for (const auto& address : contact.emailAddresses) {
            require(!address.empty() && isText(address));
        }
    }

    // Phones and emails do not depend on which other properties are fetched.
    vuvo::VCardParser::Outcome some;
    const auto reachable = read(text, {Property::phoneNumbers, Property::emailAddresses}, some);
    require(some == all);
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        const auto& contact = reachable[i];
        require(contact.givenName.empty() && contact.familyName.empty() &&
                contact.organizationName.empty());
        require(contact.phoneNumbers == contacts[i].phoneNumbers);
        require(contact.emailAddresses == contacts[i].emailAddresses);
    }
    return 0;
}
