#pragma once

#include "VuvoVuvad/contacts/AddressBook.h"
#include "VuvoVuvad/contacts/ContactsAuthorization.h"
#include "core/sources/MessageSource.h"

#include <filesystem>
#include <functional>
#include <string_view>

namespace tern {
class Defaults;
}

namespace vuvo {

// The address book of the iPhone backup the messages come from: the phone's AddressBook.sqlitedb
// (HomeDomain, Library/AddressBook/), found through the backup's file list, copied into a private
// snapshot and read read-only from there, as the Messages database is. People are the ABPerson
// rows (first name, last name, organisation); their phone numbers and email addresses the
// ABMultiValue rows of the phone and email properties.
//
// When the message source is no backup, or cannot be resolved (the collector says why), or the
// backup keeps no address book, the address book is empty. Access is the same consent as the
// vCard folder's (ContactsAuthorization), and the contact bridge applies the same rules to it.
class BackupAddressBook final : public AddressBook {
public:
    static constexpr std::string_view domain = "HomeDomain";
    static constexpr std::string_view relativePath = "Library/AddressBook/AddressBook.sqlitedb";
    // ABMultiValue.property of a phone number and of an email address.
    static constexpr std::int64_t phoneProperty = 3;
    static constexpr std::int64_t emailProperty = 4;

    // Where the messages come from now; asked when each pass is prepared.
    using SourceProvider = std::function<tern::MessageSource()>;

    // `source` empty: the message source the settings choose (MessageSourcePreferences).
    BackupAddressBook(tern::Defaults& settings, std::filesystem::path temporaryDirectory,
                      ContactsAuthorization::ConsentHook consentHook = {},
                      SourceProvider source = {});

    Status authorizationStatus() const override;
    QCoro::Task<bool> requestAccess() override;
    Enumeration enumeration(Properties properties) const override;

    // Reads the address book of the backup `source` resolves to on the calling thread, from a
    // private copy made in `temporaryDirectory` and removed before it returns. Returns the number
    // of values skipped as unreadable; throws AddressBookError when the address book cannot be
    // copied or read.
    static std::int64_t enumerate(const tern::MessageSource& source,
                                  const std::filesystem::path& temporaryDirectory,
                                  Properties properties, const ContactVisitor& visit);

private:
    tern::Defaults& m_settings;
    std::filesystem::path m_temporaryDirectory;
    ContactsAuthorization m_authorization;
    SourceProvider m_source;
};

} // namespace vuvo
