#include "core/account/CardWallState.h"
#include "core/account/CardWallStore.h"
#include "core/support/Error.h"
#include "core/support/InMemoryDefaults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tern {

// Readable failures for the state and its outcomes.
void PrintTo(CardWallState::Change change, std::ostream* out) {
    *out << toString(change);
}

void PrintTo(const CardWallState& state, std::ostream* out) {
    *out << state.toJSON().dump();
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Change = CardWallState::Change;
using Reason = CardWall::Reason;

// 2024-03-01T12:00:00Z: 1709294400 s after 1970, 730987200 s after 2001.
const Date t0 = Date{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}} + 12h;
constexpr double t0ReferenceSeconds = 730987200.0;

constexpr auto hold = 900s;

const CardWall cardLost{Reason::cardLost(), 1700000000000};
const CardWall cardLostLater{Reason::cardLost(), 1700000999000};
const CardWall cardLostNoStart{Reason::cardLost(), std::nullopt};
const CardWall trialExpired{Reason::trialExpired(), 1700000000000};
const CardWall refusalWall{Reason::other({}), std::nullopt};

CardWallState makeState(std::optional<CardWall> wall, std::optional<Date> refusedAt = std::nullopt,
                        std::optional<Date> lastProbeAt = std::nullopt) {
    CardWallState state;
    state.wall = std::move(wall);
    state.refusedAt = refusedAt;
    state.lastProbeAt = lastProbeAt;
    return state;
}

// --- profileSaid -------------------------------------------------------------------------------

// One profile answer at t0 applied to a state; every case starts from an old probe time, which the
// answer must replace.
struct ProfileCase {
    const char* name;
    std::optional<CardWall> oldWall;
    std::optional<Date> oldRefusedAt;
    std::optional<CardWall> served;
    std::optional<CardWall> newWall;
    std::optional<Date> newRefusedAt;
    Change change;
};

void PrintTo(const ProfileCase& c, std::ostream* out) {
    *out << c.name;
}

class ProfileSaidTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileSaidTest, FollowsTheOutcomeTable) {
    const ProfileCase& c = GetParam();
    CardWallState state = makeState(c.oldWall, c.oldRefusedAt, t0 - 3h);

    const Change change = state.profileSaid(c.served, t0, hold);

    EXPECT_EQ(change, c.change);
    EXPECT_EQ(state, makeState(c.newWall, c.newRefusedAt, t0));
}

INSTANTIATE_TEST_SUITE_P(
    CardWallState, ProfileSaidTest,
    ::testing::Values(
        // A served wall always replaces the stored one and ends any refusal hold.
        ProfileCase{"new wall", std::nullopt, std::nullopt, cardLost, cardLost, std::nullopt,
                    Change::walled},
        ProfileCase{"new wall ends a refusal time", std::nullopt, t0 - 10s, cardLost, cardLost,
                    std::nullopt, Change::walled},
        ProfileCase{"other reason", trialExpired, std::nullopt, cardLost, cardLost, std::nullopt,
                    Change::updated},
        ProfileCase{"refusal wall gets its reason", refusalWall, t0 - 10s, cardLost, cardLost,
                    std::nullopt, Change::updated},
        ProfileCase{"other texts differ", CardWall{Reason::other("a"), std::nullopt}, std::nullopt,
                    CardWall{Reason::other("b"), std::nullopt},
                    CardWall{Reason::other("b"), std::nullopt}, std::nullopt, Change::updated},
        ProfileCase{"start moved", cardLost, std::nullopt, cardLostLater, cardLostLater,
                    std::nullopt, Change::updated},
        ProfileCase{"start appeared", cardLostNoStart, std::nullopt, cardLost, cardLost,
                    std::nullopt, Change::updated},
        ProfileCase{"start disappeared", cardLost, std::nullopt, cardLostNoStart, cardLostNoStart,
                    std::nullopt, Change::updated},
        ProfileCase{"same wall", cardLost, std::nullopt, cardLost, cardLost, std::nullopt,
                    Change::unchanged},
        ProfileCase{"same wall still ends the refusal time", refusalWall, t0 - 10s, refusalWall,
                    refusalWall, std::nullopt, Change::unchanged},
        // No wall served: believed unless a refusal happened within the hold.
        ProfileCase{"held right after a refusal", refusalWall, t0, std::nullopt, refusalWall, t0,
                    Change::heldAfterRefusal},
        ProfileCase{"held at 899 s", cardLost, t0 - 899s, std::nullopt, cardLost, t0 - 899s,
                    Change::heldAfterRefusal},
        ProfileCase{"held without a wall", std::nullopt, t0 - 10s, std::nullopt, std::nullopt,
                    t0 - 10s, Change::heldAfterRefusal},
        ProfileCase{"cleared at 900 s", refusalWall, t0 - 900s, std::nullopt, std::nullopt,
                    std::nullopt, Change::cleared},
        ProfileCase{"cleared when the refusal lies ahead", refusalWall, t0 + 1s, std::nullopt,
                    std::nullopt, std::nullopt, Change::cleared},
        ProfileCase{"cleared without a refusal", cardLost, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, Change::cleared},
        ProfileCase{"nothing to clear", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, Change::unchanged},
        ProfileCase{"stale refusal time dropped", std::nullopt, t0 - 901s, std::nullopt,
                    std::nullopt, std::nullopt, Change::unchanged}),
    [](const ::testing::TestParamInfo<ProfileCase>& param) {
        std::string name = param.param.name;
        for (char& character : name) {
            if (!std::isalnum(static_cast<unsigned char>(character))) {
                character = '_';
            }
        }
        return name;
    });

// --- refusals, failures, schedule ---------------------------------------------------------------

TEST(CardWallStateTest, RefusalPutsUpAWallThatSaysNothingAndKeepsAnExistingOne) {
    CardWallState state;
    state.ingestRefused(t0);
    EXPECT_EQ(state, makeState(refusalWall, t0));
    EXPECT_TRUE(state.isWalled());
    EXPECT_EQ(state.wall->reason.raw(), "");

    state.ingestRefused(t0 + 5min);
    EXPECT_EQ(state, makeState(refusalWall, t0 + 5min));

    CardWallState walled = makeState(cardLost, std::nullopt, t0 - 1h);
    walled.ingestRefused(t0);
    EXPECT_EQ(walled, makeState(cardLost, t0, t0 - 1h));
}

TEST(CardWallStateTest, RefusalHoldsForExactlyTheHoldTime) {
    CardWallState state;
    state.ingestRefused(t0);

    CardWallState at899 = state;
    EXPECT_EQ(at899.profileSaid(std::nullopt, t0 + 899s, hold), Change::heldAfterRefusal);
    EXPECT_TRUE(at899.isWalled());
    EXPECT_EQ(at899.refusedAt, t0);

    CardWallState at900 = state;
    EXPECT_EQ(at900.profileSaid(std::nullopt, t0 + 900s, hold), Change::cleared);
    EXPECT_EQ(at900, makeState(std::nullopt, std::nullopt, t0 + 900s));

    // The clock moved back behind the refusal: nothing to hold on to.
    CardWallState earlier = state;
    EXPECT_EQ(earlier.profileSaid(std::nullopt, t0 - 1s, hold), Change::cleared);
    EXPECT_FALSE(earlier.isWalled());
}

TEST(CardWallStateTest, FailedProbeMovesOnlyTheProbeTime) {
    for (CardWallState state :
         {CardWallState{}, makeState(cardLost, t0 - 1min, t0 - 1h), makeState(refusalWall, t0)}) {
        CardWallState expected = state;
        expected.lastProbeAt = t0;
        state.probeFailed(t0);
        EXPECT_EQ(state, expected);
    }
}

TEST(CardWallStateTest, ResetEmptiesEveryField) {
    CardWallState state = makeState(cardLost, t0, t0);
    state.reset();
    EXPECT_EQ(state, CardWallState{});
}

TEST(CardWallStateTest, ProbeIsDueByTheSchedule) {
    struct Case {
        const char* name;
        CardWallState state;
        bool forced;
        bool due;
    };
    const std::vector<Case> cases = {
        {"forced, unwalled", CardWallState{}, true, true},
        {"forced, probed just now", makeState(cardLost, std::nullopt, t0), true, true},
        {"unwalled", CardWallState{}, false, false},
        {"unwalled, never probed long ago", makeState(std::nullopt, std::nullopt, t0 - 24h), false,
         false},
        {"walled, never probed", makeState(cardLost), false, true},
        {"walled, 899 s ago", makeState(cardLost, std::nullopt, t0 - 899s), false, false},
        {"walled, 900 s ago", makeState(cardLost, std::nullopt, t0 - 900s), false, true},
        {"walled, probed just now", makeState(cardLost, std::nullopt, t0), false, false},
        {"walled, probe in the future", makeState(cardLost, std::nullopt, t0 + 1s), false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.state.probeDue(t0, hold, c.forced), c.due) << c.name;
    }
    // The interval is the caller's: a minute is due after a minute.
    EXPECT_TRUE(makeState(cardLost, std::nullopt, t0 - 60s).probeDue(t0, 60s, false));
    EXPECT_FALSE(makeState(cardLost, std::nullopt, t0 - 59s).probeDue(t0, 60s, false));
}

// --- JSON form ----------------------------------------------------------------------------------

TEST(CardWallStateJSONTest, WritesOnlyWhatIsPresent) {
    EXPECT_EQ(CardWallState{}.toJSON(), json::object());
    EXPECT_EQ(makeState(std::nullopt, std::nullopt, t0).toJSON(),
              json({{"lastProbeAt", t0ReferenceSeconds}}));
    EXPECT_EQ(makeState(cardLost, t0 + 1500ms, t0 - 1s).toJSON(),
              json({{"wall", {{"reason", "card_lost"}, {"sinceMs", 1700000000000}}},
                    {"refusedAt", t0ReferenceSeconds + 1.5},
                    {"lastProbeAt", t0ReferenceSeconds - 1.0}}));
    EXPECT_EQ(makeState(refusalWall).toJSON(), json({{"wall", {{"reason", ""}}}}));
}

TEST(CardWallStateJSONTest, DatesCountSecondsFrom2001) {
    const Date reference = Date{std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}};
    EXPECT_EQ(CardWallState::referenceSeconds(reference), 0.0);
    EXPECT_EQ(CardWallState::referenceSeconds(reference + 250ms), 0.25);
    EXPECT_EQ(CardWallState::referenceSeconds(reference - 1500ms), -1.5);
    EXPECT_EQ(CardWallState::referenceSeconds(Date{}), -978307200.0);
    EXPECT_EQ(CardWallState::referenceSeconds(t0), t0ReferenceSeconds);

    EXPECT_EQ(CardWallState::dateFromReferenceSeconds(0.0), reference);
    EXPECT_EQ(CardWallState::dateFromReferenceSeconds(-0.75), reference - 750ms);
    EXPECT_EQ(CardWallState::dateFromReferenceSeconds(t0ReferenceSeconds), t0);
}

TEST(CardWallStateJSONTest, DatesRoundTripToTheMicrosecond) {
    using std::chrono::microseconds;
    std::vector<Date> dates = {
        t0,
        t0 + microseconds{1},
        t0 - microseconds{1},
        t0 + microseconds{999999},
        Date{},
        Date{} - microseconds{1},
        Date{std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}} - microseconds{1},
        Date{std::chrono::sys_days{std::chrono::year{1900} / 1 / 1}} + microseconds{123457},
        Date{std::chrono::sys_days{std::chrono::year{2250} / 12 / 31}} + microseconds{999999},
    };
    // Anywhere within 250 years of 2001, at random microseconds (a fixed seed keeps it
    // repeatable).
    std::mt19937_64 random(20240301);
    constexpr std::int64_t span = 250LL * 366 * 24 * 3600 * 1'000'000;
    std::uniform_int_distribution<std::int64_t> offset(-span, span);
    const Date reference = Date{std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}};
    for (int i = 0; i < 5000; ++i) {
        dates.push_back(reference + microseconds{offset(random)});
    }

    for (const Date date : dates) {
        const double seconds = CardWallState::referenceSeconds(date);
        ASSERT_EQ(CardWallState::dateFromReferenceSeconds(seconds), date)
            << date.time_since_epoch().count();
        // Through the text form too, as it is stored.
        const CardWallState state = makeState(std::nullopt, date, date);
        ASSERT_EQ(CardWallState::fromJSON(json::parse(state.toJSON().dump())), state)
            << state.toJSON().dump();
    }
}

TEST(CardWallStateJSONTest, ReadsWhatItWrites) {
    for (const CardWallState& state :
         {CardWallState{}, makeState(cardLost, t0, t0 + 1s), makeState(refusalWall, t0),
          makeState(CardWall{Reason::other("some_new_reason"), 5}, std::nullopt, t0),
          makeState(trialExpired)}) {
        EXPECT_EQ(CardWallState::fromJSON(json::parse(state.toJSON().dump())), state);
    }
}

TEST(CardWallStateJSONTest, ReadsNullsWholeSecondsAndUnknownKeys) {
    EXPECT_EQ(CardWallState::fromJSON(json::parse(
                  R"({"wall": null, "refusedAt": null, "lastProbeAt": 730987200, "x": 1})")),
              makeState(std::nullopt, std::nullopt, t0));
    EXPECT_EQ(CardWallState::fromJSON(json::parse(R"({"wall": {}})")), makeState(refusalWall));
}

TEST(CardWallStateJSONTest, RejectsValuesOfTheWrongType) {
    for (const char* text : {
             R"([])",
             R"("walled")",
             R"(null)",
             R"({"wall": "card_lost"})",
             R"({"wall": true})",
             R"({"wall": {"reason": 5}})",
             R"({"wall": {"reason": "card_lost", "sinceMs": "1"}})",
             R"({"refusedAt": "2024-03-01T12:00:00Z"})",
             R"({"lastProbeAt": true})",
             R"({"lastProbeAt": {}})",
             R"({"lastProbeAt": 1e300})",
         }) {
        try {
            CardWallState::fromJSON(json::parse(text));
            ADD_FAILURE() << "read without error: " << text;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.description().back(), '.') << error.description();
        }
    }
}

// --- CardWallStore ------------------------------------------------------------------------------

constexpr const char* storedKey = "account.cardWall.state";

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(CardWallStoreTest, NothingStoredLoadsTheEmptyState) {
    InMemoryDefaults defaults;
    EXPECT_EQ(CardWallStore(defaults).load(), CardWallState{});
    EXPECT_FALSE(defaults.contains(storedKey));
}

TEST(CardWallStoreTest, SavesTheJSONAsDataAndLoadsItBack) {
    InMemoryDefaults defaults;
    for (const CardWallState& state :
         {makeState(cardLost, t0 + 1234567us, t0 - 1us), makeState(refusalWall, t0),
          makeState(std::nullopt, std::nullopt, t0), CardWallState{}}) {
        CardWallStore(defaults).save(state);

        const auto* stored = defaults.find(storedKey);
        ASSERT_NE(stored, nullptr);
        const auto* data = std::get_if<Bytes>(stored);
        ASSERT_NE(data, nullptr) << "not stored as data";
        EXPECT_EQ(json::parse(data->begin(), data->end()), state.toJSON());

        // A fresh store over the same defaults, as after a restart.
        EXPECT_EQ(CardWallStore(defaults).load(), state);
    }
}

TEST(CardWallStoreTest, UnreadableValuesLoadAsEmptyAndStayInPlace) {
    struct Case {
        const char* name;
        InMemoryDefaults::Value value;
    };
    const std::vector<Case> cases = {
        {"not JSON", bytesOf("{\"wall\": ")},
        {"not UTF-8", Bytes{0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d}},
        {"empty data", Bytes{}},
        {"a JSON array", bytesOf("[1, 2]")},
        {"wall of the wrong type", bytesOf(R"({"wall": "card_lost"})")},
        {"date of the wrong type", bytesOf(R"({"wall": {}, "lastProbeAt": "yesterday"})")},
        {"valid JSON stored as a string", std::string(R"({"wall": {"reason": "card_lost"}})")},
        {"an integer", std::int64_t{1}},
    };
    for (const Case& c : cases) {
        InMemoryDefaults defaults;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, Bytes>) {
                    defaults.setData(storedKey, value);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    defaults.setString(storedKey, value);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    defaults.setInteger(storedKey, value);
                }
            },
            c.value);

        EXPECT_EQ(CardWallStore(defaults).load(), CardWallState{}) << c.name;
        const auto* stored = defaults.find(storedKey);
        ASSERT_NE(stored, nullptr) << c.name;
        EXPECT_EQ(*stored, c.value) << c.name;

        // The next save replaces it.
        CardWallStore(defaults).save(makeState(cardLost));
        EXPECT_EQ(CardWallStore(defaults).load(), makeState(cardLost)) << c.name;
    }
}

TEST(CardWallStoreTest, AStateThatCannotBeEncodedIsNotStored) {
    InMemoryDefaults defaults;
    CardWallStore store(defaults);
    store.save(makeState(cardLost));

    store.save(makeState(CardWall{Reason::other("\xff\xfe"), std::nullopt}));

    EXPECT_EQ(store.load(), makeState(cardLost));
}

} // namespace
} // namespace tern
