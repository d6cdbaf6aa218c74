#include "VuvoVuvad/contacts/BackupAddressBook.h"

#include "VuvoVuvad/contacts/AddressBookError.h"
#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/sources/IPhoneBackup.h"
#include "core/sources/MessageSourcePreferences.h"
#include "core/sources/SourceError.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/sqlite/SQLiteError.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vuvo {

namespace fs = std::filesystem;

namespace {

// What an error says: the backup's folder, never a contact.
[[noreturn]] void fail(const fs::path& folder, const std::string& cause) {
    throw AddressBookError("Could not read the address book of the iPhone backup at " +
                           folder.string() + ": " + cause);
}

void checkLayout(const tern::SQLiteDatabase& database, const fs::path& folder) {
    for (const char* table : {"ABPerson", "ABMultiValue"}) {
        if (!database.tableExists(table)) {
            fail(folder, std::string("it has no ") + table + " table.");
        }
    }
    for (const char* column : {"First", "Last", "Organization"}) {
        if (!database.columnExists(column, "ABPerson")) {
            fail(folder, std::string("it has no ABPerson.") + column + " column.");
        }
    }
    for (const char* column : {"record_id", "property", "value"}) {
        if (!database.columnExists(column, "ABMultiValue")) {
            fail(folder, std::string("it has no ABMultiValue.") + column + " column.");
        }
    }
}

struct Values {
    std::vector<std::string> phoneNumbers;
    std::vector<std::string> emailAddresses;
};

} // namespace

BackupAddressBook::BackupAddressBook(tern::Defaults& settings, fs::path temporaryDirectory,
                                     ContactsAuthorization::ConsentHook consentHook,
                                     SourceProvider source)
    : m_settings(settings)
    , m_temporaryDirectory(std::move(temporaryDirectory))
    , m_authorization(settings, std::move(consentHook))
    , m_source(std::move(source)) {}

AddressBook::Status BackupAddressBook::authorizationStatus() const {
    return m_authorization.status();
}

QCoro::Task<bool> BackupAddressBook::requestAccess() {
    co_return co_await m_authorization.request();
}

AddressBook::Enumeration BackupAddressBook::enumeration(Properties properties) const {
    tern::MessageSource source =
        m_source ? m_source() : tern::MessageSourcePreferences(m_settings).source();
    return [source = std::move(source), temporary = m_temporaryDirectory,
            properties](const ContactVisitor& visit) {
        return enumerate(source, temporary, properties, visit);
    };
}

std::int64_t BackupAddressBook::enumerate(const tern::MessageSource& source,
                                          const fs::path& temporaryDirectory, Properties properties,
                                          const ContactVisitor& visit) {
    if (source.isDefault()) {
        return 0;
    }
    std::optional<tern::ChatDatabaseSnapshot::SourceFiles> files;
    fs::path folder;
    try {
        const tern::ResolvedSource resolved = source.resolve();
        if (resolved.kind != tern::ResolvedSource::Kind::iPhoneBackup || !resolved.device) {
            return 0;
        }
        folder = resolved.device->folder;
        files = tern::IPhoneBackup::storedDatabase(folder, domain, relativePath);
    } catch (const tern::SourceError&) {
        // The message source says what is wrong with it; its address book is empty until then.
        return 0;
    }
    if (!files) {
        return 0;
    }

    std::unique_ptr<tern::ChatDatabaseSnapshot> snapshot;
    try {
        snapshot = std::make_unique<tern::ChatDatabaseSnapshot>(*files, temporaryDirectory);
    } catch (const tern::Error& error) {
        fail(folder, error.description());
    }

    const bool wantsPhones = properties.contains(Property::phoneNumbers);
    const bool wantsEmails = properties.contains(Property::emailAddresses);
    std::int64_t skipped = 0;
    try {
        const tern::SQLiteDatabase database(snapshot->databasePath());
        checkLayout(database, folder);

        std::map<std::int64_t, Values> values;
        if (wantsPhones || wantsEmails) {
            database.query("SELECT record_id, property, value FROM ABMultiValue "
                           "WHERE property IN (?, ?) ORDER BY record_id, rowid",
                           {phoneProperty, emailProperty},
                           [&](const tern::SQLiteDatabase::Row& row) {
                               const std::optional<std::string> value = row.string(2);
                               if (!value || value->empty()) {
                                   ++skipped;
                                   return;
                               }
                               Values& person = values[row.integer(0)];
                               if (row.integer(1) == phoneProperty) {
                                   if (wantsPhones) {
                                       person.phoneNumbers.push_back(*value);
                                   }
                               } else if (wantsEmails) {
                                   person.emailAddresses.push_back(*value);
                               }
                           });
        }
        database.query("SELECT ROWID, First, Last, Organization FROM ABPerson ORDER BY ROWID", {},
                       [&](const tern::SQLiteDatabase::Row& row) {
                           Contact contact;
                           if (properties.contains(Property::givenName)) {
                               contact.givenName = row.string(1).value_or(std::string());
                           }
                           if (properties.contains(Property::familyName)) {
                               contact.familyName = row.string(2).value_or(std::string());
                           }
                           if (properties.contains(Property::organizationName)) {
                               contact.organizationName = row.string(3).value_or(std::string());
                           }
                           if (const auto found = values.find(row.integer(0));
                               found != values.end()) {
                               contact.phoneNumbers = std::move(found->second.phoneNumbers);
                               contact.emailAddresses = std::move(found->second.emailAddresses);
                           }
                           visit(contact);
                       });
    } catch (const tern::SQLiteError& error) {
        fail(folder, error.message() + ".");
    }
    return skipped;
}

} // namespace vuvo
