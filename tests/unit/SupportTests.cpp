#include "core/support/ISO8601.h"
#include "core/support/InMemoryDefaults.h"
#include "core/support/UTF8.h"
#include "core/support/UUID.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tern {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Date at(year_month_day day, microseconds timeOfDay = 0us) {
    return Date{sys_days{day}} + timeOfDay;
}

struct FormatCase {
    const char* name;
    Date date;
    const char* expected;
};

TEST(ISO8601Test, FormatsUTCWithWholeSecondsFlooredTowardThePast) {
    const std::vector<FormatCase> cases = {
        {"unix epoch", Date{}, "1970-01-01T00:00:00Z"},
        {"fraction dropped", at(2024y / 3 / 1, 17h + 5min + 9s + 999999us), "2024-03-01T17:05:09Z"},
        {"before 1970 floors", Date{-1us}, "1969-12-31T23:59:59Z"},
        {"fraction before 1970", at(1900y / 1 / 1, 500ms), "1900-01-01T00:00:00Z"},
        {"leap day", at(2000y / 2 / 29, 23h + 59min + 59s), "2000-02-29T23:59:59Z"},
        {"year zero", at(0y / 1 / 1), "0000-01-01T00:00:00Z"},
        {"last four-digit year", at(9999y / 12 / 31, 23h + 59min + 59s), "9999-12-31T23:59:59Z"},
        {"five-digit year", at(10000y / 1 / 1), "10000-01-01T00:00:00Z"},
        {"end of year_month_day range", at(32767y / 12 / 31), "32767-12-31T00:00:00Z"},
        {"latest date", Date::max(), "294247-01-10T04:00:54Z"},
        {"earliest date", Date::min(), "-290308-12-21T19:59:05Z"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ISO8601::format(testCase.date), testCase.expected) << testCase.name;
    }
}

struct ParseCase {
    const char* text;
    Date expected;
};

TEST(ISO8601Test, ParsesZuluAndOffsets) {
    const Date reference = at(2024y / 3 / 1, 17h + 5min + 9s);
    const std::vector<ParseCase> cases = {
        {"2024-03-01T17:05:09Z", reference},
        {"2024-03-01T19:05:09+02:00", reference},
        {"2024-03-01T11:35:09-05:30", reference},
        {"2024-03-01T17:05:09+00:00", reference},
        {"2024-03-02T01:05:09+08:00", reference},
        {"2024-02-29T00:00:00Z", at(2024y / 2 / 29)},
        {"0000-01-01T00:00:00Z", at(0y / 1 / 1)},
        {"9999-12-31T23:59:59Z", at(9999y / 12 / 31, 23h + 59min + 59s)},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ISO8601::parse(testCase.text), testCase.expected) << testCase.text;
    }
}

TEST(ISO8601Test, RejectsAnythingElse) {
    const std::vector<const char*> texts = {
        "",
        "junk",
        "2024-03-01",
        "2024-03-01T17:05:09",
        "2024-03-01T17:05:09.5Z",
        "2024-03-01T17:05:09.000Z",
        "2024-03-01t17:05:09Z",
        "2024-03-01T17:05:09z",
        "2024-03-01 17:05:09Z",
        "2024-03-01T17:05:09Z ",
        " 2024-03-01T17:05:09Z",
        "2024-3-01T17:05:09Z",
        "2024/03/01T17:05:09Z",
        "+2024-03-01T17:05:09Z",
        "2023-02-29T00:00:00Z",
        "2023-02-30T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-03-01T24:00:00Z",
        "2024-03-01T23:60:00Z",
        "2024-03-01T23:59:60Z",
        "2024-03-01T17:05:09+0200",
        "2024-03-01T17:05:09+02",
        "2024-03-01T17:05:09+24:00",
        "2024-03-01T17:05:09+02:60",
        "2024-03-01T17:05:09*02:00",
        "2024-03-01T17:05:09+02:00Z",
        "2024-03-01T1a:05:09Z",
    };
    for (const char* text : texts) {
        EXPECT_EQ(ISO8601::parse(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(ISO8601Test, RoundTripsToTheWholeSecond) {
    const std::vector<Date> dates = {
        Date{},
        at(2024y / 3 / 1, 17h + 5min + 9s + 250ms),
        at(1969y / 7 / 20, 20h + 17min + 40s + 1us),
        at(1600y / 2 / 29, 12h),
        at(1y / 1 / 1),
        at(9999y / 12 / 31, 23h + 59min + 59s + 999999us),
    };
    for (const Date date : dates) {
        const std::string text = ISO8601::format(date);
        EXPECT_EQ(ISO8601::parse(text), floor<seconds>(date)) << text;
    }
}

bool isUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

TEST(UUIDTest, HasTheVersion4FormInUpperCase) {
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = UUID::makeString();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                EXPECT_EQ(uuid[at], '-') << uuid;
            } else {
                EXPECT_TRUE(isUpperHex(uuid[at])) << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
    }
}

TEST(UUIDTest, IsNewEveryTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        EXPECT_TRUE(seen.insert(UUID::makeString()).second);
    }
}

TEST(InMemoryDefaultsTest, AbsentKeysReadAsNoValueOfAnyType) {
    const InMemoryDefaults defaults;
    EXPECT_FALSE(defaults.contains("absent"));
    EXPECT_EQ(defaults.integer("absent"), std::nullopt);
    EXPECT_EQ(defaults.boolean("absent"), std::nullopt);
    EXPECT_EQ(defaults.string("absent"), std::nullopt);
    EXPECT_EQ(defaults.date("absent"), std::nullopt);
    EXPECT_EQ(defaults.data("absent"), std::nullopt);
    EXPECT_EQ(defaults.find("absent"), nullptr);
}

TEST(InMemoryDefaultsTest, ReadsOnlyTheStoredType) {
    InMemoryDefaults defaults;
    const Date when = at(2024y / 3 / 1, 1s);
    defaults.setInteger("integer", 0);
    defaults.setBoolean("boolean", false);
    defaults.setString("string", "");
    defaults.setDate("date", when);
    defaults.setData("data", Bytes{0x01, 0x02});

    EXPECT_EQ(defaults.integer("integer"), 0);
    EXPECT_EQ(defaults.boolean("integer"), std::nullopt);
    EXPECT_EQ(defaults.string("integer"), std::nullopt);
    EXPECT_EQ(defaults.date("integer"), std::nullopt);

    EXPECT_EQ(defaults.boolean("boolean"), false);
    EXPECT_EQ(defaults.integer("boolean"), std::nullopt);

    EXPECT_EQ(defaults.string("string"), "");
    EXPECT_EQ(defaults.integer("string"), std::nullopt);
    EXPECT_EQ(defaults.data("string"), std::nullopt);

    EXPECT_EQ(defaults.date("date"), when);
    EXPECT_EQ(defaults.integer("date"), std::nullopt);

    EXPECT_EQ(defaults.data("data"), (Bytes{0x01, 0x02}));
    EXPECT_EQ(defaults.string("data"), std::nullopt);
}

TEST(InMemoryDefaultsTest, SettingReplacesTheValueAndItsType) {
    InMemoryDefaults defaults;
    defaults.setInteger("key", 42);
    defaults.setString("key", "forty-two");
    EXPECT_EQ(defaults.integer("key"), std::nullopt);
    EXPECT_EQ(defaults.string("key"), "forty-two");
}

TEST(InMemoryDefaultsTest, RemoveMakesTheKeyAbsent) {
    InMemoryDefaults defaults;
    defaults.setInteger("key", 7);
    defaults.setInteger("other", 8);
    defaults.remove("key");
    defaults.remove("never-set");
    EXPECT_FALSE(defaults.contains("key"));
    EXPECT_EQ(defaults.integer("key"), std::nullopt);
    EXPECT_EQ(defaults.integer("other"), 8);
}

struct RepairCase {
    const char* name;
    std::string input;
    std::string repaired;
};

void PrintTo(const RepairCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class UTF8RepairTest : public ::testing::TestWithParam<RepairCase> {};

// Each maximal ill-formed subpart becomes one U+FFFD, as the Unicode standard recommends; what is
// well-formed passes unchanged.
TEST_P(UTF8RepairTest, ReplacesEachMaximalIllFormedSubpart) {
    const RepairCase& testCase = GetParam();
    EXPECT_EQ(UTF8::repaired(testCase.input), testCase.repaired);
    EXPECT_EQ(UTF8::isValid(testCase.input), testCase.input == testCase.repaired);
    EXPECT_TRUE(UTF8::isValid(UTF8::repaired(testCase.input)));
}

const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Sequences, UTF8RepairTest,
    ::testing::Values(RepairCase{"Ascii", "plain", "plain"},
                      RepairCase{"AllLengths", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      RepairCase{"StrayContinuation",
                                 "a\x80"
                                 "b",
                                 "a" + fffd + "b"},
                      RepairCase{"TruncatedThreeByteIsOne",
                                 "a\xE2\x82"
                                 "b",
                                 "a" + fffd + "b"},
                      RepairCase{"Overlong", "\xC0\xAF", fffd + fffd},
                      RepairCase{"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
                      RepairCase{"AboveMax", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                      RepairCase{"TruncatedAtEnd", "ok\xF0\x9F\x98", "ok" + fffd}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(UTF8Test, ScalarAtDecodesAndMeasures) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
    const std::vector<std::pair<char32_t, std::size_t>> expected{
        {U'a', 1}, {U'\u00E9', 2}, {U'\U0001F600', 4}, {U'\uFFFD', 1}};
    std::size_t offset = 0;
    for (const auto& [value, length] : expected) {
        const UTF8::Scalar scalar = UTF8::scalarAt(text, offset);
        EXPECT_EQ(scalar.value, value);
        EXPECT_EQ(scalar.length, length);
        offset += scalar.length;
    }
    EXPECT_EQ(offset, text.size());
}

} // namespace
} // namespace tern
