#include "VuvoVuvad/contacts/IdentityEnrichment.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vuvo {
namespace {

using Identity = ContactBridge::Identity;
using Names = std::map<std::string, std::string>;
using Emails = std::map<std::string, std::vector<std::string>>;

tern::MessageRecord record(std::vector<std::string> participants,
                           std::optional<std::string> sender) {
    tern::MessageRecord made{};
    made.guid = "fake-guid";
    made.rowID = 1;
    made.participants = std::move(participants);
    made.senderHandle = std::move(sender);
    made.isFromMe = !made.senderHandle;
    made.body = "fake text";
    return made;
}

const Identity personA{"Fake Person A", {"fake.a@example.com", "fake.a2@example.com"}};
const Identity personC{"Fake Person C", {}};
const Identity personE{"Fake Person E", {"fake.e@example.com"}};
const Identity unnamed{std::nullopt, {"fake.unnamed@example.com"}};

const ContactBridge::IdentityIndex index = {
    {"5550100101", personA},         {"fake.a@example.com", personA}, {"5550100103", personC},
    {"fake.e@example.com", personE}, {"5550100105", unnamed},
};

struct Case {
    std::string name;
    std::vector<std::string> participants;
    std::optional<std::string> sender;
    Names names;
    Emails emails;
};

void PrintTo(const Case& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class IdentityEnrichmentTest : public ::testing::TestWithParam<Case> {};

TEST_P(IdentityEnrichmentTest, FillsTheMapsUnderTheHandlesAsTheRecordSpellsThem) {
    const Case& testCase = GetParam();
    tern::MessageRecord enriched = record(testCase.participants, testCase.sender);
    const tern::MessageRecord original = enriched;

    IdentityEnrichment(index).apply(enriched);

    EXPECT_EQ(enriched.participantNames, testCase.names);
    EXPECT_EQ(enriched.participantEmails, testCase.emails);
    // Nothing else changes: the result is what withIdentities gives.
    EXPECT_EQ(enriched, original.withIdentities(testCase.names, testCase.emails));
}

INSTANTIATE_TEST_SUITE_P(
    IdentityEnrichment, IdentityEnrichmentTest,
    ::testing::Values(
        // The user writes to a group of A (known) and D (not): only A is named.
        Case{"fromTheUserToAGroup",
             {"+1 (555) 010-0101", "+15550100104"},
             std::nullopt,
             {{"+1 (555) 010-0101", "Fake Person A"}},
             {{"+1 (555) 010-0101", {"fake.a@example.com", "fake.a2@example.com"}}}},
        Case{"aNameWithoutEmailsGoesToTheNamesOnly",
             {"+15550100103"},
             "+15550100103",
             {{"+15550100103", "Fake Person C"}},
             {}},
        Case{"emailsWithoutANameGoToTheEmailsOnly",
             {"555-010-0105"},
             std::nullopt,
             {},
             {{"555-010-0105", {"fake.unnamed@example.com"}}}},
        // E writes in a conversation whose recorded members are D alone.
        Case{"aSenderOutsideTheParticipants",
             {"+15550100104"},
             "Fake.E@Example.com",
             {{"Fake.E@Example.com", "Fake Person E"}},
             {{"Fake.E@Example.com", {"fake.e@example.com"}}}},
        // One person under two spellings: each spelling is a key of its own.
        Case{"oneIdentityUnderTwoSpellings",
             {"+15550100101"},
             " FAKE.A@example.com",
             {{"+15550100101", "Fake Person A"}, {" FAKE.A@example.com", "Fake Person A"}},
             {{"+15550100101", {"fake.a@example.com", "fake.a2@example.com"}},
              {" FAKE.A@example.com", {"fake.a@example.com", "fake.a2@example.com"}}}},
        Case{"aHandleWithoutAMatchKeyIsSkipped",
             {"010-0101", "+15550100103"},
             std::nullopt,
             {{"+15550100103", "Fake Person C"}},
             {}},
        Case{"aRepeatedParticipantIsOneEntry",
             {"+15550100103", "+15550100103"},
             std::nullopt,
             {{"+15550100103", "Fake Person C"}},
             {}},
        Case{"noKnownHandleLeavesTheRecordAsItWas",
             {"+15550100104", "fake.d@example.com"},
             "+15550100104",
             {},
             {}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(IdentityEnrichment, ARecordWithNoKnownHandleKeepsTheMapsItHad) {
    tern::MessageRecord unknown = record({"+15550100104"}, "+15550100104");
    unknown.participantNames = {{"+15550100104", "Fake Earlier Name"}};
    const tern::MessageRecord original = unknown;

    IdentityEnrichment(index).apply(unknown);

    EXPECT_EQ(unknown, original);
}

TEST(IdentityEnrichment, AnEmptyIndexChangesNothing) {
    tern::MessageRecord untouched = record({"+15550100101"}, "+15550100101");
    const tern::MessageRecord original = untouched;

    IdentityEnrichment({}).apply(untouched);

    EXPECT_EQ(untouched, original);
}

// One enrichment serves a whole batch: a participant looked up for one record is found again for
// the next, and a handle unknown in one record stays unknown in the next.
TEST(IdentityEnrichment, EveryRecordOfABatchIsEnrichedOnItsOwn) {
    std::vector<tern::MessageRecord> batch = {
        record({"+15550100101", "+15550100104"}, std::nullopt),
        record({"+15550100101", "+15550100104"}, "+15550100104"),
        record({"+15550100104"}, "+15550100103"),
        record({"+15550100104"}, std::nullopt),
    };
    const std::vector<Names> names = {
        {{"+15550100101", "Fake Person A"}},
        {{"+15550100101", "Fake Person A"}},
        {{"+15550100103", "Fake Person C"}},
        {},
    };

    IdentityEnrichment(index).apply(batch);

    ASSERT_EQ(batch.size(), names.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].participantNames, names[i]) << "record " << i;
    }
    EXPECT_EQ(batch[3].participantEmails, Emails{});
}

} // namespace
} // namespace vuvo
