#include "VuvoVuvad/contacts/ContactBridge.h"
#include "VuvoVuvad/contacts/VCardAddressBook.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "tests/app/support/InMemoryAddressBook.h"
#include "tests/app/support/MemoryLogSink.h"
#include "tests/app/support/TaskOutcome.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vuvo {
namespace {

namespace fs = std::filesystem;
using Availability = ContactBridge::Availability;
using Contact = AddressBook::Contact;
using Identity = ContactBridge::Identity;
using Hints = std::unordered_set<std::string>;
using Status = AddressBook::Status;
using testing::awaitOutcome;

const QString category = QStringLiteral("contacts");

Contact contact(std::string given, std::string family, std::string organization,
                std::vector<std::string> phones, std::vector<std::string> emails) {
    return Contact{.givenName = std::move(given),
                   .familyName = std::move(family),
                   .organizationName = std::move(organization),
                   .phoneNumbers = std::move(phones),
                   .emailAddresses = std::move(emails)};
}

template <typename T>
T awaited(QCoro::Task<T> task) {
    auto outcome = awaitOutcome(std::move(task));
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    return std::move(*outcome.value);
}

// A bridge over an in-memory address book, with the log it writes.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() {
        auto store = std::make_unique<InMemoryAddressBook>();
        m_book = store.get();
        m_bridge = std::make_unique<ContactBridge>(m_log, std::move(store));
    }

    QStringList logged() const { return m_log.messages(category); }

    MemoryLogSink m_log;
    InMemoryAddressBook* m_book;
    std::unique_ptr<ContactBridge> m_bridge;
};

// ---------------------------------------------------------------------------------------------
// Status

struct StatusCase {
    int raw;
    Availability availability;
    QString name;
};

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, MapsToAvailabilityAndName) {
    const StatusCase& testCase = GetParam();
    const auto status = static_cast<Status>(testCase.raw);
    EXPECT_EQ(ContactBridge::availability(status), testCase.availability);
    EXPECT_EQ(ContactBridge::rawStatusName(status), testCase.name);
}

INSTANTIATE_TEST_SUITE_P(
    ContactBridge, StatusTest,
    ::testing::Values(StatusCase{0, Availability::notDetermined, QStringLiteral("notDetermined")},
                      StatusCase{1, Availability::denied, QStringLiteral("restricted")},
                      StatusCase{2, Availability::denied, QStringLiteral("denied")},
                      StatusCase{3, Availability::granted, QStringLiteral("authorized")},
                      StatusCase{4, Availability::granted, QStringLiteral("limited")},
                      StatusCase{7, Availability::notDetermined, QStringLiteral("unknown(7)")},
                      StatusCase{-1, Availability::notDetermined, QStringLiteral("unknown(-1)")}),
    [](const auto& testInfo) { return "raw" + std::to_string(testInfo.index); });

TEST_F(BridgeTest, StatusIsReadAfreshEveryTime) {
    m_book->setStatus(Status::denied);
    EXPECT_EQ(m_bridge->availability(), Availability::denied);
    m_book->setStatus(Status::limited);
    EXPECT_EQ(m_bridge->availability(), Availability::granted);
    EXPECT_EQ(m_bridge->rawStatusName(), QStringLiteral("limited"));
}

// ---------------------------------------------------------------------------------------------
// Expanding the hints

struct ExpandCase {
    std::string name;
    std::vector<Contact> contacts;
    Hints hints;
    Hints expected;
    std::int64_t scanned;
};

// The graph knows 5550100101 and ann@example.com.
const Hints graph = {"5550100101", "ann@example.com"};

const std::vector<ExpandCase> expandCases = {
    {"phoneFormatsMatchTheKey",
     {contact("Ann", "", "", {"+1 (555) 010-0101", "555.010.0102"}, {"ann.work@example.com"})},
     graph,
     {"5550100101", "ann@example.com", "5550100102", "ann.work@example.com"},
     1},
    {"emailWithCapitalsAndTrailingSpaceMatches",
     {contact("", "", "", {"555-010-0199"}, {"other@example.com", "ANN@Example.com \n"})},
     graph,
     {"5550100101", "ann@example.com", "5550100199", "other@example.com"},
     1},
    {"onlyTheGivenHintsLinkAContact",
     // B shares only an address A contributed.
     {contact("A", "", "", {"5550100101"}, {"a.shared@example.com"}),
      contact("B", "", "", {"555-010-0177"}, {"a.shared@example.com"})},
     graph,
     {"5550100101", "ann@example.com", "a.shared@example.com"},
     2},
    {"shortNumbersAndBlankAddressesContributeNothing",
     {contact("", "", "", {"5550100101", "12345", "1-800-FLOWERS"}, {"  ", "ann@example.com"})},
     graph,
     graph,
     1},
    {"unlinkedContactsAddNothing",
     {contact("Zed", "", "", {"555-010-0150"}, {"zed@example.com"})},
     graph,
     graph,
     1},
    {"elevenDigitsWithoutLeadingOne",
     {contact("", "", "", {"+44 20 5550 1010", "2 555 010 0101"}, {})},
     {"25550100101"},
     {"25550100101", "442055501010"},
     1},
};

class ExpandTest : public BridgeTest, public ::testing::WithParamInterface<ExpandCase> {};

TEST_P(ExpandTest, AddsTheIdentifiersOfLinkedContacts) {
    const ExpandCase& testCase = GetParam();
    m_book->setStatus(Status::authorized);
    m_book->setContacts(testCase.contacts);

    const ContactBridge::Expansion expansion = awaited(m_bridge->expand(testCase.hints));

    EXPECT_EQ(expansion.hints, testCase.expected);
    const auto added = static_cast<std::int64_t>(testCase.expected.size() - testCase.hints.size());
    EXPECT_EQ(expansion.added, added);
    EXPECT_EQ(expansion.scanned, testCase.scanned);
    EXPECT_EQ(
        logged(),
        QStringList{QStringLiteral("address book: %1 contacts scanned, %2 identifiers added to "
                                   "%3 from the graph")
                        .arg(testCase.scanned)
                        .arg(added)
                        .arg(testCase.hints.size())});
}

INSTANTIATE_TEST_SUITE_P(ContactBridge, ExpandTest, ::testing::ValuesIn(expandCases),
                         [](const auto& testInfo) { return testInfo.param.name; });

struct UnreadCase {
    std::string name;
    int status;
    Hints hints;
    QString message;
};

class ExpandWithoutReadingTest : public BridgeTest,
                                 public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(ExpandWithoutReadingTest, LeavesTheHintsAsTheyAre) {
    const UnreadCase& testCase = GetParam();
    m_book->setStatus(testCase.status);
    m_book->setContacts({contact("Ann", "", "", {"5550100101"}, {"ann.other@example.com"})});

    const ContactBridge::Expansion expansion = awaited(m_bridge->expand(testCase.hints));

    EXPECT_EQ(expansion, (ContactBridge::Expansion{testCase.hints, 0, 0}));
    EXPECT_EQ(m_book->enumerations(), 0);
    EXPECT_EQ(logged(), QStringList{testCase.message});
}

INSTANTIATE_TEST_SUITE_P(
    ContactBridge, ExpandWithoutReadingTest,
    ::testing::Values(
        UnreadCase{"noHintsEvenWhenGranted",
                   3,
                   {},
                   QStringLiteral("address book not consulted; status authorized, 0 hints")},
        UnreadCase{"denied", 2, graph,
                   QStringLiteral("address book not consulted; status denied, 2 hints")},
        UnreadCase{"restricted", 1, graph,
                   QStringLiteral("address book not consulted; status restricted, 2 hints")},
        UnreadCase{"notDetermined", 0, graph,
                   QStringLiteral("address book not consulted; status notDetermined, 2 hints")},
        UnreadCase{"unknownStatus", 7, graph,
                   QStringLiteral("address book not consulted; status unknown(7), 2 hints")}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(BridgeTest, ExpandReadsALimitedAddressBook) {
    m_book->setStatus(Status::limited);
    m_book->setContacts({contact("Ann", "", "", {"5550100101"}, {"ann.other@example.com"})});
    EXPECT_EQ(awaited(m_bridge->expand(graph)).added, 1);
}

TEST_F(BridgeTest, ExpandKeepsTheHintsWhenTheAddressBookCannotBeRead) {
    m_book->setStatus(Status::authorized);
    m_book->setContacts({contact("Ann", "", "", {"5550100101"}, {"ann.other@example.com"}),
                         contact("Bob", "", "", {}, {"bob@example.com"}),
                         contact("Cy", "", "", {}, {"cy@example.com"})});
    m_book->setReadFailure(2, "Could not read the address book folder /cards: I/O error.");

    const ContactBridge::Expansion expansion = awaited(m_bridge->expand(graph));

    EXPECT_EQ(expansion, (ContactBridge::Expansion{graph, 0, 2}));
    ASSERT_EQ(m_log.entries().size(), 1u);
    EXPECT_EQ(m_log.entries()[0],
              (MemoryLogSink::Entry{
                  LogLevel::error, category,
                  QStringLiteral("could not read the address book: Could not read the address "
                                 "book folder /cards: I/O error.")}));
}

TEST_F(BridgeTest, MalformedEntriesAreCountedInTheLog) {
    m_book->setStatus(Status::authorized);
    m_book->setMalformedEntries(2);
    awaited(m_bridge->expand(graph));
    EXPECT_EQ(
        logged(),
        (QStringList{
            QStringLiteral("address book: 0 contacts scanned, 0 identifiers added to 2 from the "
                           "graph"),
            QStringLiteral("address book: 2 malformed cards skipped")}));
}

// ---------------------------------------------------------------------------------------------
// The identity index, built on the calling thread or on a worker

enum class Form { blocking, offloaded };

class IndexTest : public BridgeTest, public ::testing::WithParamInterface<Form> {
protected:
    ContactBridge::IdentityIndex build() {
        return GetParam() == Form::blocking ? m_bridge->buildIdentityIndex()
                                            : awaited(m_bridge->buildIdentityIndexAsync());
    }
};

TEST_P(IndexTest, KeysEveryNumberAndAddressOfNamedOrReachableContacts) {
    m_book->setStatus(Status::authorized);
    // The later contact wins the key both have.
    m_book->setContacts({
        contact("Ann", "Able", "Ignored Org", {"+1 (555) 010-0101", "123"},
                {" Ann@Example.com", ""}),
        contact("Gil", "", "", {"555-010-0102"}, {}),
        contact("", "Fay", "", {"555-010-0103"}, {}),
        contact("", "", "Org Only", {"555-010-0104"}, {}),
        contact("", "", "", {"555-010-0105"}, {"nameless@example.com"}),
        contact("", "", "", {"555-010-0106"}, {}),
        contact("Dup", "Earlier", "", {"555-010-0107", "555-010-0108"}, {"shared@example.com"}),
        contact("Dup", "Later", "", {"+1 555 010 0108"},
                {"shared@example.com", "later@example.com"}),
    });

    const ContactBridge::IdentityIndex index = build();

    const Identity ann{"Ann Able", {"ann@example.com"}};
    const Identity later{"Dup Later", {"shared@example.com", "later@example.com"}};
    const ContactBridge::IdentityIndex expected = {
        {"5550100101", ann},
        {"ann@example.com", ann},
        {"5550100102", Identity{"Gil", {}}},
        {"5550100103", Identity{"Fay", {}}},
        {"5550100104", Identity{"Org Only", {}}},
        {"5550100105", Identity{std::nullopt, {"nameless@example.com"}}},
        {"nameless@example.com", Identity{std::nullopt, {"nameless@example.com"}}},
        {"5550100107", Identity{"Dup Earlier", {"shared@example.com"}}},
        {"5550100108", later},
        {"shared@example.com", later},
        {"later@example.com", later},
    };
    EXPECT_EQ(index, expected);
    EXPECT_EQ(logged(),
              QStringList{QStringLiteral("address-book index: 11 handle->identity entries")});
}

TEST_P(IndexTest, EmptyAndSilentWithoutReadableAccess) {
    m_book->setContacts({contact("Ann", "", "", {"5550100101"}, {})});
    for (const int status : {0, 1, 2, 7}) {
        m_book->setStatus(status);
        EXPECT_TRUE(build().empty()) << status;
    }
    EXPECT_EQ(m_book->enumerations(), 0);
    EXPECT_TRUE(logged().isEmpty());
}

TEST_P(IndexTest, EmptyWhenTheAddressBookCannotBeRead) {
    m_book->setStatus(Status::limited);
    m_book->setContacts(
        {contact("Ann", "", "", {"5550100101"}, {}), contact("Bob", "", "", {"5550100102"}, {})});
    m_book->setReadFailure(1, "Could not read a card file in the address book folder /cards: "
                              "Permission denied.");

    EXPECT_TRUE(build().empty());
    EXPECT_EQ(m_log.entries(),
              (std::vector<MemoryLogSink::Entry>{
                  {LogLevel::error, category,
                   QStringLiteral(
                       "could not build identity index: Could not read a card file in the address "
                       "book folder /cards: Permission denied.")}}));
}

INSTANTIATE_TEST_SUITE_P(ContactBridge, IndexTest,
                         ::testing::Values(Form::blocking, Form::offloaded),
                         [](const auto& testInfo) {
                             return testInfo.param == Form::blocking ? "blocking" : "offloaded";
                         });

// ---------------------------------------------------------------------------------------------
// identity(handle, index)

TEST(ContactBridgeIdentity, LooksUpTheMatchKeyOfARawHandle) {
    const Identity ann{"Ann Able", {"ann@example.com"}};
    const ContactBridge::IdentityIndex index = {{"5550100101", ann}, {"ann@example.com", ann}};

    const std::vector<std::pair<std::string, std::optional<Identity>>> cases = {
        {"+15550100101", ann},
        {"+1 (555) 010-0101", ann},
        {"555-010-0101", ann},
        {"15550100101", ann},
        {"  ANN@Example.COM\n", ann},
        {"+25550100101", std::nullopt}, // eleven digits not starting with 1 keep all of them
        {"5550100", std::nullopt},      // a key, but not in the index
        {"010-0101", std::nullopt},     // too short for a key
        {"", std::nullopt},
        {"bob@example.com", std::nullopt},
    };
    for (const auto& [handle, expected] : cases) {
        EXPECT_EQ(ContactBridge::identity(handle, index), expected) << handle;
    }
    EXPECT_EQ(ContactBridge::identity("+15550100101", {}), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Asking for access

struct RequestCase {
    std::string name;
    int status;
    bool answer;
    bool expected;
    int timesAsked;
    QStringList messages;
};

class RequestTest : public BridgeTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, AsksOnlyWhileUndetermined) {
    const RequestCase& testCase = GetParam();
    m_book->setStatus(testCase.status);
    m_book->setAnswer(testCase.answer);

    EXPECT_EQ(awaited(m_bridge->requestAccess()), testCase.expected);
    EXPECT_EQ(m_book->timesAsked(), testCase.timesAsked);
    EXPECT_EQ(logged(), testCase.messages);
}

INSTANTIATE_TEST_SUITE_P(
    ContactBridge, RequestTest,
    ::testing::Values(
        RequestCase{"authorized",
                    3,
                    false,
                    true,
                    0,
                    {QStringLiteral("contacts access requested; status is authorized")}},
        RequestCase{"limited",
                    4,
                    false,
                    true,
                    0,
                    {QStringLiteral("contacts access requested; status is limited")}},
        RequestCase{"denied",
                    2,
                    true,
                    false,
                    0,
                    {QStringLiteral("contacts access requested; status is denied")}},
        RequestCase{"restricted",
                    1,
                    true,
                    false,
                    0,
                    {QStringLiteral("contacts access requested; status is restricted")}},
        RequestCase{"grantedWhenAsked",
                    0,
                    true,
                    true,
                    1,
                    {QStringLiteral("contacts access requested; status is notDetermined"),
                     QStringLiteral("contacts request returned true; status is now authorized")}},
        RequestCase{"refusedWhenAsked",
                    0,
                    false,
                    false,
                    1,
                    {QStringLiteral("contacts access requested; status is notDetermined"),
                     QStringLiteral("contacts request returned false; status is now denied")}},
        RequestCase{"unknownStatusAsks",
                    7,
                    true,
                    true,
                    1,
                    {QStringLiteral("contacts access requested; status is unknown(7)"),
                     QStringLiteral("contacts request returned true; status is now authorized")}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(BridgeTest, AnErrorWithTheAnswerCountsAsNo) {
    m_book->setRequestFailure("The consent dialog could not be shown.");
    EXPECT_FALSE(awaited(m_bridge->requestAccess()));
    EXPECT_EQ(
        m_log.entries(),
        (std::vector<MemoryLogSink::Entry>{
            {LogLevel::info, category,
             QStringLiteral("contacts access requested; status is notDetermined")},
            {LogLevel::error, category,
             QStringLiteral("contacts request failed: The consent dialog could not be shown.")},
            {LogLevel::info, category,
             QStringLiteral("contacts request returned false; status is now notDetermined")}}));
}

// ---------------------------------------------------------------------------------------------
// The application's own consent, kept in the settings file

class ConsentTest : public ::testing::Test {
protected:
    QString settingsPath() const { return QString::fromStdString((m_folder / "a.conf").string()); }

    // The file as a restarted process parses it (QSettings shares parsed files within a process).
    QString restartedPath() {
        const fs::path copy = m_folder / ("restart-" + std::to_string(++m_restarts) + ".conf");
        fs::copy_file(m_folder / "a.conf", copy);
        return QString::fromStdString(copy.string());
    }

    // A consent hook that answers `answer` after a turn of the event loop, counting its calls.
    ContactsAuthorization::ConsentHook answering(bool answer) {
        return [this, answer]() -> QCoro::Task<bool> {
            ++m_hookCalls;
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(1);
            co_await timer;
            co_return answer;
        };
    }

    tern::testing::TemporaryDirectory m_folder;
    MemoryLogSink m_log;
    int m_hookCalls = 0;
    int m_restarts = 0;
};

TEST_F(ConsentTest, WithoutAHookTheAnswerIsNoAndNothingIsStored) {
    SettingsStore settings(settingsPath());
    ContactBridge bridge(m_log, std::make_unique<VCardAddressBook>(settings));

    EXPECT_FALSE(awaited(bridge.requestAccess()));
    EXPECT_FALSE(settings.contains(ContactsAuthorization::key));
    EXPECT_EQ(bridge.rawStatusName(), QStringLiteral("notDetermined"));
    EXPECT_EQ(m_log.messages(category).last(),
              QStringLiteral("contacts request returned false; status is now notDetermined"));
}

TEST_F(ConsentTest, TheAnswerIsAskedOnceAndSurvivesANewStore) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        fs::remove(m_folder / "a.conf");
        m_hookCalls = 0;
        {
            SettingsStore settings(settingsPath());
            ContactBridge bridge(m_log,
                                 std::make_unique<VCardAddressBook>(settings, answering(answer)));
            EXPECT_EQ(awaited(bridge.requestAccess()), answer);
            EXPECT_EQ(settings.string(ContactsAuthorization::key),
                      answer ? "authorized" : "denied");
        }
        for (const QString& path : {settingsPath(), restartedPath()}) {
            SettingsStore settings(path);
            ContactBridge bridge(m_log,
                                 std::make_unique<VCardAddressBook>(settings, answering(!answer)));
            EXPECT_EQ(bridge.availability(), answer ? Availability::granted : Availability::denied);
            EXPECT_EQ(awaited(bridge.requestAccess()), answer);
        }
        EXPECT_EQ(m_hookCalls, 1);
    }
}

TEST_F(ConsentTest, StoredTextsMapToStatuses) {
    SettingsStore settings(settingsPath());
    const ContactsAuthorization authorization(settings);
    EXPECT_EQ(authorization.status(), Status::notDetermined);
    for (const auto& [text, status] :
         std::vector<std::pair<std::string, Status>>{{"authorized", Status::authorized},
                                                     {"denied", Status::denied},
                                                     {"notDetermined", Status::notDetermined},
                                                     {"Authorized", Status::notDetermined},
                                                     {"yes", Status::notDetermined}}) {
        settings.setString(ContactsAuthorization::key, text);
        EXPECT_EQ(authorization.status(), status) << text;
    }
}

TEST_F(ConsentTest, AHookThatFailsStoresNothing) {
    SettingsStore settings(settingsPath());
    ContactBridge bridge(m_log,
                         std::make_unique<VCardAddressBook>(settings, []() -> QCoro::Task<bool> {
                             throw std::runtime_error("no display");
                             co_return true;
                         }));
    EXPECT_FALSE(awaited(bridge.requestAccess()));
    EXPECT_FALSE(settings.contains(ContactsAuthorization::key));
    EXPECT_TRUE(
        m_log.messages(category).contains(QStringLiteral("contacts request failed: no display")));
}

// ---------------------------------------------------------------------------------------------
// Over a real vCard folder

void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

TEST_F(ConsentTest, ExpandsAndIndexesAVCardFolderWithoutLoggingItsContents) {
    const fs::path cards = m_folder / "cards";
    writeFile(cards / "default" / "ann.vcf",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Able;Ann;;;\r\nFN:Ann Able\r\n"
              "item1.TEL;type=CELL;type=pref:+1 (555) 010-0101\r\n"
              "item2.EMAIL;type=INTERNET:Ann.Able@Example.com\r\nEND:VCARD\r\n");
    writeFile(cards / "work" / "team.vcf",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Bell;Bo;;;\r\nTEL:555 010 0102\r\n"
              "EMAIL:bo@example.com\r\nEND:VCARD\r\nBEGIN:VCARD\r\nN:Broken;Card;;;\r\n");
    SettingsStore settings(settingsPath());
    settings.setString(VCardAddressBook::directoryKey, cards.string());
    settings.setString(ContactsAuthorization::key, "authorized");
    ContactBridge bridge(m_log, std::make_unique<VCardAddressBook>(settings));

    const ContactBridge::Expansion expansion = awaited(bridge.expand({"bo@example.com"}));
    EXPECT_EQ(expansion, (ContactBridge::Expansion{{"bo@example.com", "5550100102"}, 1, 2}));

    const ContactBridge::IdentityIndex index = awaited(bridge.buildIdentityIndexAsync());
    EXPECT_EQ(index.size(), 4u);
    EXPECT_EQ(ContactBridge::identity("+15550100101", index),
              (Identity{"Ann Able", {"ann.able@example.com"}}));

    const QStringList messages = m_log.messages(category);
    EXPECT_EQ(messages,
              (QStringList{
                  QStringLiteral(
                      "address book: 2 contacts scanned, 1 identifiers added to 1 from the graph"),
                  QStringLiteral("address book: 1 malformed cards skipped"),
                  QStringLiteral("address-book index: 4 handle->identity entries"),
                  QStringLiteral("address book: 1 malformed cards skipped")}));
    for (const QString& message : messages) {
        for (const auto* secret : {"Ann", "Able", "Bo ", "Bell", "example.com", "555", "0101"}) {
            EXPECT_FALSE(message.contains(QString::fromUtf8(secret))) << message.toStdString();
        }
    }
}

} // namespace
} // namespace vuvo
