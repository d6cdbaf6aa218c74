#include "VuvoVuvad/contacts/AddressBookError.h"
#include "VuvoVuvad/contacts/BackupAddressBook.h"
#include "VuvoVuvad/contacts/CombinedAddressBook.h"
#include "VuvoVuvad/contacts/ContactBridge.h"
#include "VuvoVuvad/contacts/ContactsAuthorization.h"
#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/sources/MessageSourcePreferences.h"
#include "core/support/InMemoryDefaults.h"
#include "tests/app/support/InMemoryAddressBook.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/support/IPhoneBackupWriter.h"
#include "tests/support/MessagesDatabaseBuilder.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vuvo {

void PrintTo(const AddressBook::Contact& contact, std::ostream* out) {
    *out << "{" << contact.givenName << "|" << contact.familyName << "|" << contact.organizationName
         << "|" << contact.phoneNumbers.size() << " phones|" << contact.emailAddresses.size()
         << " emails}";
}

namespace {

namespace fs = std::filesystem;
using Contact = AddressBook::Contact;
using Property = AddressBook::Property;
using tern::testing::IPhoneBackupWriter;

const AddressBook::Properties everything{Property::givenName, Property::familyName,
                                         Property::organizationName, Property::phoneNumbers,
                                         Property::emailAddresses};

void execute(sqlite3* database, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message != nullptr ? message : "unknown";
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

// An AddressBook.sqlitedb as a phone keeps it, reduced to the columns read here; every name,
// number and address is fake.
void writeAddressBook(const fs::path& path, const std::string& rows, bool withMultiValues = true) {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    execute(database, "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First "
                      "TEXT, Last TEXT, Middle TEXT, Organization TEXT, Note TEXT)");
    if (withMultiValues) {
        execute(database, "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id "
                          "INTEGER, property INTEGER, identifier INTEGER, label INTEGER, value "
                          "TEXT)");
    }
    execute(database, rows);
    sqlite3_close(database);
}

const std::string twoPeople =
    "INSERT INTO ABPerson (ROWID, First, Last, Organization) VALUES "
    "(1, 'Quinn', 'Fake-Contact', NULL), (2, NULL, NULL, 'Fake Company');"
    "INSERT INTO ABMultiValue (record_id, property, label, value) VALUES "
    "(1, 3, 1, '+1 (555) 010-0101'), (1, 4, 2, 'Quinn@Example.invalid'), "
    "(1, 5, 3, 'an address is not read'), (2, 4, 2, 'desk@example.invalid'), "
    "(1, 3, 1, '555-010-0102'), (2, 3, 1, NULL);";

std::vector<Contact> twoPeopleContacts() {
    return {Contact{"Quinn",
                    "Fake-Contact",
                    "",
                    {"+1 (555) 010-0101", "555-010-0102"},
                    {"Quinn@Example.invalid"}},
            Contact{"", "", "Fake Company", {}, {"desk@example.invalid"}}};
}

// Public members: the table-driven cases prepare the fixture.
class BackupAddressBookTest : public ::testing::Test {
public:
    void SetUp() override {
        fs::create_directories(m_snapshots);
        tern::testing::MessagesDatabaseBuilder(m_directory / "sms.db").close();
    }

    // A backup of a phone with this address book (none: without one), chosen as the source.
    fs::path backUp(std::optional<std::string> rows, const std::string& name = "00008110-0001") {
        const fs::path folder = m_directory / "backups" / name;
        IPhoneBackupWriter::Options options;
        if (rows) {
            const fs::path book = m_directory / (name + "-AddressBook.sqlitedb");
            writeAddressBook(book, *rows);
            options.addressBook = book;
        }
        IPhoneBackupWriter::write(folder, m_directory / "sms.db", options);
        tern::MessageSourcePreferences(m_settings).choose(folder);
        return folder;
    }

    std::vector<Contact> read(AddressBook::Properties properties = everything,
                              std::int64_t* skipped = nullptr) {
        const BackupAddressBook book(m_settings, m_snapshots);
        std::vector<Contact> contacts;
        const std::int64_t count = book.enumeration(properties)(
            [&](const Contact& contact) { contacts.push_back(contact); });
        if (skipped) {
            *skipped = count;
        }
        return contacts;
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_snapshots)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    tern::testing::TemporaryDirectory m_directory;
    fs::path m_snapshots = m_directory / "tmp";
    tern::InMemoryDefaults m_settings;
};

TEST_F(BackupAddressBookTest, ReadsThePeopleOfTheBackupTheMessagesComeFromFromAPrivateCopy) {
    const fs::path folder = backUp(twoPeople);
    std::int64_t skipped = 0;
    EXPECT_EQ(read(everything, &skipped), twoPeopleContacts());
    EXPECT_EQ(skipped, 1) << "the number without a value";
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the copy is removed after the pass";
    // The backup itself is only read.
    EXPECT_TRUE(fs::exists(IPhoneBackupWriter::addressBookPath(folder)));
}

TEST_F(BackupAddressBookTest, OnlyTheAskedPropertiesAreFetched) {
    backUp(twoPeople);
    EXPECT_EQ(read({Property::phoneNumbers}),
              (std::vector<Contact>{Contact{"", "", "", {"+1 (555) 010-0101", "555-010-0102"}, {}},
                                    Contact{}}));
    EXPECT_EQ(read({Property::givenName, Property::emailAddresses}),
              (std::vector<Contact>{Contact{"Quinn", "", "", {}, {"Quinn@Example.invalid"}},
                                    Contact{"", "", "", {}, {"desk@example.invalid"}}}));
}

TEST_F(BackupAddressBookTest, WithoutABackupToReadTheAddressBookIsEmpty) {
    struct Case {
        const char* name;
        std::function<void(BackupAddressBookTest&)> prepare;
    };
    const std::vector<Case> cases{
        {"the usual place",
         [](BackupAddressBookTest& test) {
             tern::MessageSourcePreferences(test.m_settings).useDefault();
         }},
        {"a database file",
         [](BackupAddressBookTest& test) {
             tern::MessageSourcePreferences(test.m_settings).choose(test.m_directory / "sms.db");
         }},
        {"a backup without an address book",
         [](BackupAddressBookTest& test) { test.backUp(std::nullopt); }},
        {"a backup being written",
         [](BackupAddressBookTest& test) {
             const fs::path folder = test.backUp(twoPeople);
             IPhoneBackupWriter::write(folder, test.m_directory / "sms.db",
                                       {.status = IPhoneBackupWriter::Status::unfinished});
         }},
        {"a source that is not there",
         [](BackupAddressBookTest& test) {
             tern::MessageSourcePreferences(test.m_settings).choose(test.m_directory / "gone");
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.prepare(*this);
        EXPECT_EQ(read(), std::vector<Contact>{});
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(BackupAddressBookTest, TheChosenDeviceOfAFolderOfBackupsIsTheOneRead) {
    backUp("INSERT INTO ABPerson (First) VALUES ('Work');", "00008110-0001");
    backUp("INSERT INTO ABPerson (First) VALUES ('Home');", "00008110-0002");
    tern::MessageSourcePreferences preferences(m_settings);
    preferences.choose(m_directory / "backups");
    EXPECT_EQ(read(), std::vector<Contact>{}) << "no device chosen yet";
    preferences.chooseDevice("00008110-0002");
    EXPECT_EQ(read(), (std::vector<Contact>{Contact{"Home", "", "", {}, {}}}));
}

TEST_F(BackupAddressBookTest, AnAddressBookOfAnotherLayoutIsAnErrorThatNamesOnlyTheBackup) {
    const fs::path folder = m_directory / "backups" / "00008110-0001";
    const fs::path book = m_directory / "AddressBook.sqlitedb";
    writeAddressBook(book, "INSERT INTO ABPerson (First) VALUES ('Quinn');", false);
    IPhoneBackupWriter::write(folder, m_directory / "sms.db", {.addressBook = book});
    tern::MessageSourcePreferences(m_settings).choose(folder);

    try {
        read();
        FAIL() << "read";
    } catch (const AddressBookError& error) {
        EXPECT_EQ(error.description(), "Could not read the address book of the iPhone backup at " +
                                           folder.string() + ": it has no ABMultiValue table.");
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(BackupAddressBookTest, TheConsentIsTheOneOfTheVCardFolder) {
    const BackupAddressBook book(m_settings, m_snapshots);
    EXPECT_EQ(book.authorizationStatus(), AddressBook::Status::notDetermined);
    m_settings.setString(ContactsAuthorization::key, "authorized");
    EXPECT_EQ(book.authorizationStatus(), AddressBook::Status::authorized);
}

TEST_F(BackupAddressBookTest, TheBridgeLinksTheBackupsPeopleByTheSameRules) {
    backUp(twoPeople);
    m_settings.setString(ContactsAuthorization::key, "authorized");
    MemoryLogSink log;
    ContactBridge bridge(log, std::make_unique<BackupAddressBook>(m_settings, m_snapshots));
    const ContactBridge::IdentityIndex index = bridge.buildIdentityIndex();
    const ContactBridge::Identity quinn{"Quinn Fake-Contact", {"quinn@example.invalid"}};
    EXPECT_EQ(index.at("5550100101"), quinn);
    EXPECT_EQ(index.at("5550100102"), quinn);
    EXPECT_EQ(index.at("quinn@example.invalid"), quinn);
    EXPECT_EQ(index.at("desk@example.invalid"),
              (ContactBridge::Identity{"Fake Company", {"desk@example.invalid"}}));
}

// --- several books as one ---------------------------------------------------------------------

TEST(CombinedAddressBookTest, VisitsTheBooksInOrderAndAsksOnlyTheFirst) {
    auto first = std::make_unique<InMemoryAddressBook>();
    auto second = std::make_unique<InMemoryAddressBook>();
    first->setContacts({Contact{"One", "", "", {}, {}}});
    first->setMalformedEntries(2);
    second->setContacts({Contact{"Two", "", "", {}, {}}});
    second->setMalformedEntries(3);
    first->setStatus(AddressBook::Status::notDetermined);
    second->setStatus(AddressBook::Status::denied);
    first->setAnswer(true);
    InMemoryAddressBook& asked = *first;
    InMemoryAddressBook& other = *second;
    std::vector<std::unique_ptr<AddressBook>> books;
    books.push_back(std::move(first));
    books.push_back(std::move(second));
    CombinedAddressBook combined(std::move(books));

    EXPECT_EQ(combined.authorizationStatus(), AddressBook::Status::notDetermined);
    std::vector<std::string> names;
    const std::int64_t skipped = combined.enumeration(everything)(
        [&](const Contact& contact) { names.push_back(contact.givenName); });
    EXPECT_EQ(names, (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(skipped, 5);
    EXPECT_EQ(asked.enumerations(), 1);
    EXPECT_EQ(other.enumerations(), 1);
}

TEST(CombinedAddressBookTest, ABookThatCannotBeReadLeavesTheOthersReadAndRaisesItsError) {
    auto first = std::make_unique<InMemoryAddressBook>();
    auto second = std::make_unique<InMemoryAddressBook>();
    first->setContacts({Contact{"One", "", "", {}, {}}});
    first->setReadFailure(0, "Could not read the first book.");
    second->setContacts({Contact{"Two", "", "", {}, {}}});
    std::vector<std::unique_ptr<AddressBook>> books;
    books.push_back(std::move(first));
    books.push_back(std::move(second));
    const CombinedAddressBook combined(std::move(books));

    std::vector<std::string> names;
    try {
        combined.enumeration(everything)(
            [&](const Contact& contact) { names.push_back(contact.givenName); });
        FAIL() << "no error";
    } catch (const AddressBookError& error) {
        EXPECT_EQ(error.description(), "Could not read the first book.");
    }
    EXPECT_EQ(names, std::vector<std::string>{"Two"});
}

} // namespace
} // namespace vuvo
