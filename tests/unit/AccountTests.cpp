#include "core/account/CapTokenState.h"
#include "core/account/CardWall.h"
#include "core/account/CardWallSignal.h"
#include "core/account/ProfileCardWall.h"
#include "core/account/SessionPolicy.h"
#include "core/account/TransientFailure.h"
#include "core/support/CancellationError.h"
#include "core/support/Error.h"
#include "core/support/URLError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tern {
namespace {

using nlohmann::json;
using Reason = CardWall::Reason;

constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();

// Fails the test unless decoding throws a DecodingError whose description is a finished sentence.
template <typename Decode>
void expectDecodingError(Decode&& decode, const std::string& input) {
    try {
        decode();
        ADD_FAILURE() << "decoded without error: " << input;
    } catch (const DecodingError& error) {
        const std::string& description = error.description();
        ASSERT_FALSE(description.empty()) << input;
        EXPECT_EQ(description.back(), '.') << description;
    }
}

// --- SessionPolicy -----------------------------------------------------------------------------

TEST(SessionPolicyTest, RecognisesOnlyTheExactExpiryAnswer) {
    struct Case {
        int status;
        std::optional<std::string> code;
        bool expired;
    };
    const std::vector<Case> cases = {
        {401, "session_expired", true},  {401, "SESSION_EXPIRED", false},
        {401, "Session_Expired", false}, {401, "session_expired ", false},
        {401, "token_expired", false},   {401, "", false},
        {401, std::nullopt, false},      {403, "session_expired", false},
        {400, "session_expired", false}, {200, "session_expired", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SessionPolicy::isSessionExpired(c.status, c.code), c.expired)
            << c.status << " " << c.code.value_or("<none>");
    }
}

// --- TransientFailure --------------------------------------------------------------------------

// An agent error that presents itself only through its domain form, as a wrapped platform error
// would.
class DomainOnlyError : public Error {
public:
    DomainOnlyError(std::string domain, long code)
        : Error("A test error in some domain.")
        , m_domainCode{std::move(domain), code} {}

    std::optional<DomainCode> domainCode() const override { return m_domainCode; }

private:
    DomainCode m_domainCode;
};

// A cancellation that also carries a transient-looking domain code: the cancellation must win.
class CancellationWithDomain : public CancellationError {
public:
    std::optional<DomainCode> domainCode() const override {
        return DomainCode{URLError::domainName, URLError::timedOut};
    }
};

TEST(TransientFailureTest, URLErrorCodesAreExactlyTheTransientConditions) {
    const std::set<long> expected = {-1005, -1001, -1009, -1004, -1003,
                                     -1006, -1200, -1020, -1018, -1019};
    EXPECT_EQ(TransientFailure::urlErrorCodes(), expected);
    EXPECT_EQ(&TransientFailure::urlErrorCodes(), &TransientFailure::urlErrorCodes());
}

TEST(TransientFailureTest, ClassifiesErrors) {
    struct Case {
        std::string name;
        std::shared_ptr<const std::exception> error;
        bool transient;
    };
    std::vector<Case> cases = {
        {"cancellation", std::make_shared<CancellationError>(), false},
        {"cancellation with a timed-out domain code", std::make_shared<CancellationWithDomain>(),
         false},
        {"URL error cancelled (-999)",
         std::make_shared<URLError>(-999, "The request was cancelled."), false},
        {"URL error untrusted certificate (-1202)",
         std::make_shared<URLError>(-1202, "The server certificate is not trusted."), false},
        {"URL error bad URL (-1000)", std::make_shared<URLError>(-1000, "The URL is bad."), false},
        {"URL error bad server response (-1011)",
         std::make_shared<URLError>(-1011, "The server response was bad."), false},
        {"URL error unknown (-1)", std::make_shared<URLError>(-1, "Something failed."), false},
        {"domain-only error, URL domain, timed out",
         std::make_shared<DomainOnlyError>("NSURLErrorDomain", -1001), true},
        {"domain-only error, URL domain, lost connection",
         std::make_shared<DomainOnlyError>("NSURLErrorDomain", -1005), true},
        {"domain-only error, URL domain, cancelled",
         std::make_shared<DomainOnlyError>("NSURLErrorDomain", -999), false},
        {"domain-only error, POSIX domain, same code",
         std::make_shared<DomainOnlyError>("NSPOSIXErrorDomain", -1001), false},
        {"domain-only error, domain in lower case",
         std::make_shared<DomainOnlyError>("nsurlerrordomain", -1001), false},
        {"agent error without a domain form",
         std::make_shared<Error>("Something went wrong in a test."), false},
        {"decoding error", std::make_shared<DecodingError>("The test data is not JSON."), false},
        {"standard library error", std::make_shared<std::runtime_error>("not an agent error"),
         false},
    };
    for (const long code :
         {-1005L, -1001L, -1009L, -1004L, -1003L, -1006L, -1200L, -1020L, -1018L, -1019L}) {
        cases.push_back({"URL error " + std::to_string(code),
                         std::make_shared<URLError>(static_cast<int>(code), "A transport failure."),
                         true});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(TransientFailure::is(*c.error), c.transient) << c.name;
    }
}

TEST(TransientFailureTest, ClassifiesHTTPStatuses) {
    struct Case {
        int status;
        bool transient;
    };
    const std::vector<Case> cases = {
        {429, true},  {500, true},  {502, true},  {503, true},  {599, true},
        {428, false}, {430, false}, {499, false}, {600, false}, {200, false},
        {401, false}, {403, false}, {404, false}, {0, false},   {-500, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TransientFailure::isHTTPStatus(c.status), c.transient) << c.status;
    }
}

// --- CardWallSignal ----------------------------------------------------------------------------

TEST(CardWallSignalTest, RecognisesTheRefusalPrefixOn403Only) {
    struct Case {
        int status;
        std::optional<std::string> error;
        bool cardRequired;
    };
    const std::vector<Case> cases = {
        {403, "card_required:trial_expired", true},
        {403, "card_required:", true},
        {403, "card_required: anything at all", true},
        {403, "card_required", false},
        {403, "CARD_REQUIRED:trial_expired", false},
        {403, " card_required:trial_expired", false},
        {403, "forbidden", false},
        {403, "", false},
        {403, std::nullopt, false},
        {402, "card_required:trial_expired", false},
        {401, "card_required:trial_expired", false},
        {200, "card_required:trial_expired", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CardWallSignal::isCardRequired(c.status, c.error), c.cardRequired)
            << c.status << " " << c.error.value_or("<none>");
    }
}

// --- CardWall.Reason ---------------------------------------------------------------------------

TEST(CardWallReasonTest, BuildsFromRawText) {
    struct Case {
        std::optional<std::string> raw;
        Reason::Kind kind;
        std::string otherText;
    };
    const std::vector<Case> cases = {
        {"trial_expired", Reason::Kind::trialExpired, ""},
        {"card_lost", Reason::Kind::cardLost, ""},
        {"tokens_exhausted", Reason::Kind::tokensExhausted, ""},
        {"TRIAL_EXPIRED", Reason::Kind::other, "TRIAL_EXPIRED"},
        {"trial_expired ", Reason::Kind::other, "trial_expired "},
        {"payment_overdue", Reason::Kind::other, "payment_overdue"},
        {"", Reason::Kind::other, ""},
        {std::nullopt, Reason::Kind::other, ""},
    };
    for (const Case& c : cases) {
        const Reason reason = Reason::fromRaw(c.raw);
        const std::string label = c.raw.value_or("<none>");
        EXPECT_EQ(reason.kind, c.kind) << label;
        if (c.kind == Reason::Kind::other) {
            EXPECT_EQ(reason.otherText, c.otherText) << label;
        }
        // Whatever came in goes out again as the same text.
        EXPECT_EQ(reason.raw(), c.raw.value_or("")) << label;
    }
}

TEST(CardWallReasonTest, ComparesKindAndOnlyTheOtherText) {
    struct Case {
        std::string name;
        Reason lhs;
        Reason rhs;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same known kind", Reason::cardLost(), Reason::cardLost(), true},
        {"different known kinds", Reason::cardLost(), Reason::trialExpired(), false},
        {"other, same text", Reason::other("x"), Reason::other("x"), true},
        {"other, different text", Reason::other("x"), Reason::other("y"), false},
        {"other, empty and missing", Reason::other(""), Reason::fromRaw(std::nullopt), true},
        {"known kind against other with its text", Reason::trialExpired(),
         Reason::other("trial_expired"), false},
        {"known kind ignores a stray text", Reason{Reason::Kind::cardLost, "stray"},
         Reason::cardLost(), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.lhs == c.rhs, c.equal) << c.name;
        EXPECT_EQ(c.rhs == c.lhs, c.equal) << c.name;
    }
}

// --- CardWall JSON -----------------------------------------------------------------------------

TEST(CardWallJSONTest, WritesReasonAlwaysAndSinceOnlyWhenPresent) {
    struct Case {
        CardWall wall;
        json expected;
    };
    const std::vector<Case> cases = {
        {CardWall{Reason::cardLost(), 1700000000000},
         json{{"reason", "card_lost"}, {"sinceMs", 1700000000000}}},
        {CardWall{Reason::tokensExhausted(), std::nullopt}, json{{"reason", "tokens_exhausted"}}},
        {CardWall{Reason::other(""), std::nullopt}, json{{"reason", ""}}},
        {CardWall{Reason::other("future_reason"), -3},
         json{{"reason", "future_reason"}, {"sinceMs", -3}}},
    };
    for (const Case& c : cases) {
        const json written = c.wall;
        EXPECT_EQ(written, c.expected);
        EXPECT_EQ(written.get<CardWall>(), c.wall) << written.dump();

        // The insertion-ordered form writes "reason" first.
        const nlohmann::ordered_json ordered = c.wall;
        EXPECT_EQ(ordered.begin().key(), "reason");
        EXPECT_EQ(ordered.get<CardWall>(), c.wall) << ordered.dump();
    }
}

TEST(CardWallJSONTest, ReadsMissingAndNullAsAbsent) {
    struct Case {
        std::string text;
        CardWall expected;
    };
    const std::vector<Case> cases = {
        {R"({})", CardWall{Reason::other(""), std::nullopt}},
        {R"({"reason":null,"sinceMs":null})", CardWall{Reason::other(""), std::nullopt}},
        {R"({"reason":"trial_expired"})", CardWall{Reason::trialExpired(), std::nullopt}},
        {R"({"sinceMs":12})", CardWall{Reason::other(""), 12}},
        {R"({"reason":"card_lost","sinceMs":9223372036854775807})",
         CardWall{Reason::cardLost(), int64Max}},
        {R"({"reason":"card_lost","sinceMs":-9223372036854775808})",
         CardWall{Reason::cardLost(), std::numeric_limits<std::int64_t>::min()}},
        {R"({"reason":"card_lost","unknown":[1,2]})", CardWall{Reason::cardLost(), std::nullopt}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::parse(c.text).get<CardWall>(), c.expected) << c.text;
        EXPECT_EQ(nlohmann::ordered_json::parse(c.text).get<CardWall>(), c.expected) << c.text;
    }
}

TEST(CardWallJSONTest, RejectsValuesOfTheWrongType) {
    const std::vector<std::string> inputs = {
        R"("card_lost")",
        R"([])",
        R"(null)",
        R"({"reason":5})",
        R"({"reason":true})",
        R"({"reason":{"raw":"card_lost"}})",
        R"({"reason":"card_lost","sinceMs":"1700000000000"})",
        R"({"reason":"card_lost","sinceMs":1.5})",
        R"({"reason":"card_lost","sinceMs":true})",
        R"({"reason":"card_lost","sinceMs":9223372036854775808})",
    };
    for (const std::string& text : inputs) {
        expectDecodingError([&] { (void)json::parse(text).get<CardWall>(); }, text);
        expectDecodingError([&] { (void)nlohmann::ordered_json::parse(text).get<CardWall>(); },
                            text);
    }
}

// --- CapTokenState -----------------------------------------------------------------------------

TEST(CapTokenStateTest, OutOfTokensNeedsAKnownMissingCard) {
    struct Case {
        std::string name;
        CapTokenState state;
        bool outOfTokens;
    };
    const auto none = std::nullopt;
    const std::vector<Case> cases = {
        {"no card, card required", {false, true, none, none}, true},
        {"card unknown, card required", {none, true, none, none}, false},
        {"card on file, card required", {true, true, none, none}, false},
        {"no card, allowance used up", {false, none, 0, 1000}, true},
        {"no card, allowance overdrawn", {false, none, -25, 1000}, true},
        {"no card, smallest allowance used up", {false, none, 0, 1}, true},
        {"no card, not required, allowance used up", {false, false, 0, 1000}, true},
        {"no card, tokens left", {false, none, 1, 1000}, false},
        {"no card, no allowance", {false, none, 0, 0}, false},
        {"no card, negative allowance", {false, none, -1, -1}, false},
        {"no card, remaining unknown", {false, none, none, 1000}, false},
        {"no card, allowance unknown", {false, none, 0, none}, false},
        {"no card, nothing else known", {false, none, none, none}, false},
        {"no card, not required", {false, false, none, none}, false},
        {"card unknown, allowance used up", {none, none, 0, 1000}, false},
        {"card on file, allowance used up", {true, none, 0, 1000}, false},
        {"nothing known", {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.state.isOutOfTokens(), c.outOfTokens) << c.name;
    }
}

TEST(CapTokenStateTest, ReadsEveryKeyAsOptional) {
    struct Case {
        std::string text;
        CapTokenState expected;
    };
    const auto none = std::nullopt;
    const std::vector<Case> cases = {
        {R"({"cardOnFile":false,"cardRequired":true,"tokensRemaining":-3,"includedTokens":1000})",
         {false, true, -3, 1000}},
        {R"({})", {}},
        {R"({"cardOnFile":null,"cardRequired":null,"tokensRemaining":null,"includedTokens":null})",
         {}},
        {R"({"tokensRemaining":9223372036854775807,"plan":"test"})", {none, none, int64Max, none}},
        {R"({"cardOnFile":true})", {true, none, none, none}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::parse(c.text).get<CapTokenState>(), c.expected) << c.text;
    }
}

TEST(CapTokenStateTest, RejectsValuesOfTheWrongType) {
    const std::vector<std::string> inputs = {
        R"([])",
        R"("cap")",
        R"({"cardOnFile":"false"})",
        R"({"cardOnFile":0})",
        R"({"cardRequired":1})",
        R"({"tokensRemaining":"10"})",
        R"({"tokensRemaining":1.5})",
        R"({"includedTokens":true})",
        R"({"includedTokens":9223372036854775808})",
    };
    for (const std::string& text : inputs) {
        expectDecodingError([&] { (void)json::parse(text).get<CapTokenState>(); }, text);
    }
}

TEST(CapTokenStateTest, WritesOnlyPresentFields) {
    struct Case {
        CapTokenState state;
        json expected;
    };
    const auto none = std::nullopt;
    const std::vector<Case> cases = {
        {{false, none, none, none}, json{{"cardOnFile", false}}},
        {{}, json::object()},
        {{true, false, 12, 1000},
         json{{"cardOnFile", true},
              {"cardRequired", false},
              {"tokensRemaining", 12},
              {"includedTokens", 1000}}},
    };
    for (const Case& c : cases) {
        const json written = c.state;
        EXPECT_EQ(written, c.expected);
        EXPECT_EQ(written.get<CapTokenState>(), c.state) << written.dump();
    }
}

// --- ProfileCardWall ---------------------------------------------------------------------------

TEST(ProfileCardWallTest, ReadsTheWallLeniently) {
    struct Case {
        std::string name;
        json data;
        std::optional<CardWall> expected;
    };
    const CardWall bareWall{Reason::other(""), std::nullopt};
    const auto wallWith = [](const json& wall) { return json{{"cardWall", wall}}; };
    const auto sinceOnly = [](const json& since) {
        return json{{"cardWall", {{"reason", "card_lost"}, {"sinceMs", since}}}};
    };
    const std::vector<Case> cases = {
        {"no key", json::object(), std::nullopt},
        {"null wall", json{{"cardWall", nullptr}}, std::nullopt},
        {"only account fields", json{{"email", "person@example.test"}, {"plan", "trial"}},
         std::nullopt},
        {"empty object", wallWith(json::object()), bareWall},
        {"string", wallWith("walled"), bareWall},
        {"number", wallWith(1), bareWall},
        {"false", wallWith(false), bareWall},
        {"array", wallWith(json::array({"card_lost"})), bareWall},
        {"known reason with a fraction", sinceOnly(2.9), CardWall{Reason::cardLost(), 2}},
        {"integer since", sinceOnly(1700000000000), CardWall{Reason::cardLost(), 1700000000000}},
        {"float since", sinceOnly(1700000000000.75), CardWall{Reason::cardLost(), 1700000000000}},
        {"below one millisecond", sinceOnly(0.5), CardWall{Reason::cardLost(), 0}},
        {"zero", sinceOnly(0), CardWall{Reason::cardLost(), std::nullopt}},
        {"float zero", sinceOnly(0.0), CardWall{Reason::cardLost(), std::nullopt}},
        {"negative", sinceOnly(-5), CardWall{Reason::cardLost(), std::nullopt}},
        {"negative fraction", sinceOnly(-0.5), CardWall{Reason::cardLost(), std::nullopt}},
        {"number as a string", sinceOnly("1700000000000"),
         CardWall{Reason::cardLost(), std::nullopt}},
        {"boolean since", sinceOnly(true), CardWall{Reason::cardLost(), std::nullopt}},
        {"null since", sinceOnly(nullptr), CardWall{Reason::cardLost(), std::nullopt}},
        {"largest integer", sinceOnly(int64Max), CardWall{Reason::cardLost(), int64Max}},
        {"integer 2^63", sinceOnly(9223372036854775808ULL),
         CardWall{Reason::cardLost(), std::nullopt}},
        {"largest double below 2^63", sinceOnly(9223372036854774784.0),
         CardWall{Reason::cardLost(), 9223372036854774784}},
        {"double 2^63", sinceOnly(9223372036854775808.0),
         CardWall{Reason::cardLost(), std::nullopt}},
        {"huge double", sinceOnly(1e300), CardWall{Reason::cardLost(), std::nullopt}},
        {"infinity", sinceOnly(std::numeric_limits<double>::infinity()),
         CardWall{Reason::cardLost(), std::nullopt}},
        {"not a number", sinceOnly(std::numeric_limits<double>::quiet_NaN()),
         CardWall{Reason::cardLost(), std::nullopt}},
        {"reason in capitals", wallWith({{"reason", "TRIAL_EXPIRED"}}),
         CardWall{Reason::other("TRIAL_EXPIRED"), std::nullopt}},
        {"unknown reason", wallWith({{"reason", "payment_overdue"}, {"sinceMs", 10}}),
         CardWall{Reason::other("payment_overdue"), 10}},
        {"reason a number", wallWith({{"reason", 5}, {"sinceMs", 10}}),
         CardWall{Reason::other(""), 10}},
        {"reason null", wallWith({{"reason", nullptr}}), bareWall},
        {"trial expired", wallWith({{"reason", "trial_expired"}}),
         CardWall{Reason::trialExpired(), std::nullopt}},
        {"tokens exhausted", wallWith({{"reason", "tokens_exhausted"}, {"extra", true}}),
         CardWall{Reason::tokensExhausted(), std::nullopt}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProfileCardWall::fromJSON(c.data).cardWall, c.expected)
            << c.name << ": " << c.data.dump();
    }
}

TEST(ProfileCardWallTest, DecodesThroughTheLibrary) {
    const json data = json::parse(R"({"name":"Test","cardWall":{"reason":"card_lost"}})");
    const ProfileCardWall expected{CardWall{Reason::cardLost(), std::nullopt}};
    EXPECT_EQ(data.get<ProfileCardWall>(), expected);
}

TEST(ProfileCardWallTest, RejectsDataThatIsNotAnObject) {
    for (const json& data : {json(nullptr), json("profile"), json(3), json::array(), json(true)}) {
        expectDecodingError([&] { (void)ProfileCardWall::fromJSON(data); }, data.dump());
    }
}

} // namespace
} // namespace tern
