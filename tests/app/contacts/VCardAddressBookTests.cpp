#include "VuvoVuvad/contacts/AddressBookError.h"
#include "VuvoVuvad/contacts/VCardAddressBook.h"
#include "core/support/InMemoryDefaults.h"
#include "tests/support/PermissionOverride.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <optional>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vuvo {
namespace {

namespace fs = std::filesystem;
using Property = AddressBook::Property;
using tern::testing::permissionBitsUnenforced;
using tern::testing::runWithoutPermissionOverride;
using tern::testing::TemporaryDirectory;

const AddressBook::Properties namesAndEmails{Property::givenName, Property::familyName,
                                             Property::emailAddresses};

void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

std::string card(const std::string& given, const std::string& email = {}) {
    std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Example;" + given + ";;;\r\n";
    if (!email.empty()) {
        text += "EMAIL:" + email + "\r\n";
    }
    return text + "END:VCARD\r\n";
}

struct Read {
    std::vector<std::string> givenNames;
    std::int64_t malformed = 0;
};

Read readFolder(const fs::path& folder) {
    Read read;
    read.malformed = VCardAddressBook::enumerate(
        folder, namesAndEmails,
        [&](const AddressBook::Contact& contact) { read.givenNames.push_back(contact.givenName); });
    return read;
}

std::optional<AddressBookError> readError(const fs::path& folder) {
    try {
        readFolder(folder);
    } catch (const AddressBookError& error) {
        return error;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The folder walk

class VCardFolder : public ::testing::Test {
protected:
    fs::path root() const { return m_folder / "contacts"; }

    TemporaryDirectory m_folder;
};

TEST_F(VCardFolder, WalksSubfoldersInPathOrderAndReadsOnlyCardFiles) {
    writeFile(root() / "b.vcf", card("B1") + card("B2"));
    writeFile(root() / "a.VCF", card("A"));
    writeFile(root() / "work" / "c.vcard", card("C"));
    writeFile(root() / "work" / "deeper" / "d.vcf", card("D"));
    writeFile(root() / "notes.txt", card("Ignored text file"));
    writeFile(root() / "b.vcf.bak", card("Ignored backup"));
    writeFile(root() / "vcf", card("Ignored no extension"));
    writeFile(root() / ".git" / "x.vcf", card("Ignored hidden folder"));
    fs::create_directory_symlink(root() / "work", root() / "link-to-work");

    const Read read = readFolder(root());
    EXPECT_EQ(read.givenNames, (std::vector<std::string>{"A", "B1", "B2", "C", "D"}));
    EXPECT_EQ(read.malformed, 0);
}

TEST_F(VCardFolder, CountsMalformedCardsOfAllFilesAndKeepsTheRest) {
    writeFile(root() / "one.vcf", card("Kept") + "BEGIN:VCARD\r\nN:Lost;Una;;;\r\n");
    writeFile(root() / "sub" / "two.vcf",
              "BEGIN:VCARD\r\nnot a property\r\nEND:VCARD\r\n" + card("Also kept"));

    const Read read = readFolder(root());
    EXPECT_EQ(read.givenNames, (std::vector<std::string>{"Kept", "Also kept"}));
    EXPECT_EQ(read.malformed, 2);
}

TEST_F(VCardFolder, MissingFolderIsAnEmptyAddressBook) {
    const Read read = readFolder(root());
    EXPECT_TRUE(read.givenNames.empty());
    EXPECT_EQ(read.malformed, 0);
}

TEST_F(VCardFolder, SingleExportFileCanStandForTheFolder) {
    writeFile(m_folder / "export.vcf", card("One") + card("Two"));
    EXPECT_EQ(readFolder(m_folder / "export.vcf").givenNames,
              (std::vector<std::string>{"One", "Two"}));
}

TEST_F(VCardFolder, FolderThatIsNeitherFolderNorFileIsAnError) {
    ASSERT_EQ(::mkfifo((m_folder / "pipe").c_str(), 0600), 0);
    const auto error = readError(m_folder / "pipe");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(), "Could not read the address book folder " +
                                        (m_folder / "pipe").string() +
                                        ": It is neither a folder nor a file.");
}

// ---------------------------------------------------------------------------------------------
// Folders and files that cannot be read

struct UnreadableCase {
    std::string name;
    fs::path unreadable; // relative to the address book folder; empty: the folder itself
    std::string expectedStart;
};

class UnreadableTest : public VCardFolder, public ::testing::WithParamInterface<UnreadableCase> {
protected:
    void SetUp() override {
        // Make sure the bits are really enforced on this thread's terms before trusting them.
        if (const auto reason = permissionBitsUnenforced(m_folder.path())) {
            GTEST_SKIP() << *reason;
        }
    }

    void TearDown() override {
        // Let the temporary directory remove everything again.
        for (const fs::path& path : m_locked) {
            fs::permissions(path, fs::perms::owner_all);
        }
    }

    void lock(const fs::path& path) {
        fs::permissions(path, fs::perms::none);
        m_locked.push_back(path);
    }

    std::vector<fs::path> m_locked;
};

TEST_P(UnreadableTest, IsAnErrorNamingOnlyTheAddressBookFolder) {
    const UnreadableCase& testCase = GetParam();
    writeFile(root() / "a.vcf", card("Before"));
    writeFile(root() / "Pat Person" / "Pat Person.vcf", card("Pat"));
    lock(testCase.unreadable.empty() ? root() : root() / testCase.unreadable);

    std::optional<AddressBookError> error;
    runWithoutPermissionOverride([&] { error = readError(root()); });

    ASSERT_TRUE(error.has_value()) << "the folder was read";
    EXPECT_EQ(error->description(),
              testCase.expectedStart + root().string() + ": Permission denied.");
    EXPECT_EQ(error->description().find("Pat"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    VCardFolder, UnreadableTest,
    ::testing::Values(UnreadableCase{"folderItself", "", "Could not read the address book folder "},
                      UnreadableCase{"folderInside", "Pat Person",
                                     "Could not read a folder inside the address book folder "},
                      UnreadableCase{"cardFile", "Pat Person/Pat Person.vcf",
                                     "Could not read a card file in the address book folder "}),
    [](const auto& testInfo) { return testInfo.param.name; });

// ---------------------------------------------------------------------------------------------
// Where the folder is

TEST(VCardAddressBook, DirectoryFromSettingsOrTheDefault) {
    tern::InMemoryDefaults settings;
    const VCardAddressBook book(settings);
    const fs::path home = QDir::homePath().toStdString();

    EXPECT_EQ(book.directory(), VCardAddressBook::defaultDirectory());
    EXPECT_EQ(VCardAddressBook::defaultDirectory().filename(), "contacts");
    EXPECT_EQ(VCardAddressBook::defaultDirectory().parent_path().filename(), "vuvovuvad");

    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"/srv/cards", "/srv/cards"},
        {"~/.contacts/default", home / ".contacts/default"},
        {"~", home},
        {"Documents/cards", home / "Documents/cards"},
        {"", VCardAddressBook::defaultDirectory()},
    };
    for (const auto& [configured, expected] : cases) {
        settings.setString(VCardAddressBook::directoryKey, configured);
        EXPECT_EQ(book.directory(), expected) << configured;
    }
}

TEST(VCardAddressBook, EnumerationReadsTheFolderConfiguredWhenItWasPrepared) {
    const TemporaryDirectory folder;
    writeFile(folder / "first" / "x.vcf", card("First", "first@example.com"));
    writeFile(folder / "second" / "y.vcf", card("Second"));
    writeFile(fs::path(VCardAddressBook::defaultDirectory()) / "z.vcf", card("Default"));
    tern::InMemoryDefaults settings;
    const VCardAddressBook book(settings);

    const auto givenNames = [&] {
        std::vector<std::string> names;
        book.enumeration({Property::givenName})(
            [&](const AddressBook::Contact& contact) { names.push_back(contact.givenName); });
        return names;
    };
    EXPECT_EQ(givenNames(), std::vector<std::string>{"Default"});
    settings.setString(VCardAddressBook::directoryKey, (folder / "first").string());
    EXPECT_EQ(givenNames(), std::vector<std::string>{"First"});
    settings.setString(VCardAddressBook::directoryKey, (folder / "second").string());
    EXPECT_EQ(givenNames(), std::vector<std::string>{"Second"});

    fs::remove_all(VCardAddressBook::defaultDirectory());
}

} // namespace
} // namespace vuvo
