#include "core/messages/Handle.h"
#include "core/messages/HandleNormalizer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace tern {
namespace {

using Kind = Handle::Kind;

struct HandleCase {
    const char* name;
    std::string raw;
    Kind kind;
    std::string payload;
    std::optional<std::string> key;
};

// Every number is from the fictional 555-01xx range and every address from a reserved domain.
const std::vector<HandleCase> handleCases = {
    {"country code with punctuation", "+1 (555) 010-4477", Kind::phone, "+1 (555) 010-4477",
     "5550104477"},
    {"same number without country code", "555.010.4477", Kind::phone, "555.010.4477", "5550104477"},
    {"eleven digits starting with 2", "2 555 010 4477", Kind::phone, "2 555 010 4477",
     "25550104477"},
    {"twelve digits starting with 1", "+11 555 010 4477", Kind::phone, "+11 555 010 4477",
     "115550104477"},
    {"seven digits", "555-0104", Kind::phone, "555-0104", "5550104"},
    {"six digits", "555-010", Kind::phone, "555-010", std::nullopt},
    {"letters in a toll-free number", "1-800-FLOWERS", Kind::phone, "1-800-FLOWERS", std::nullopt},
    {"white space only", " \t\r\n\u00A0\u2028\u3000", Kind::phone, "", std::nullopt},
    {"empty", "", Kind::phone, "", std::nullopt},
    {"unicode white space around a number", "\u2029\u00A0555 010 4477\u0085\u2003", Kind::phone,
     "555 010 4477", "5550104477"},
    {"capitals and trailing newline", "Test.User@Example.TEST\n", Kind::email,
     "test.user@example.test", "test.user@example.test"},
    {"at sign alone", "@", Kind::email, "@", "@"},
    {"at sign anywhere makes an email", "555 010 4477@", Kind::email, "555 010 4477@",
     "555 010 4477@"},
    {"non-ASCII capitals", "ÅSA.ÖRN@EXAMPLE.TEST", Kind::email, "åsa.örn@example.test",
     "åsa.örn@example.test"},
    {"dotted capital I lower-cases to two scalars", "\u0130@example.test", Kind::email,
     "i\u0307@example.test", "i\u0307@example.test"},
    {"full-width digits stay full-width", "５５５０１０４４７７", Kind::phone,
     "５５５０１０４４７７", "５５５０１０４４７７"},
    {"eleven full-width digits keep a full-width 1", "１５５５０１０４４７７", Kind::phone,
     "１５５５０１０４４７７", "１５５５０１０４４７７"},
    {"ASCII 1 before ten full-width digits", "1５５５０１０４４７７", Kind::phone,
     "1５５５０１０４４７７", "５５５０１０４４７７"},
    {"Arabic-Indic digits", "٥٥٥٠١٠٤٤٧٧", Kind::phone, "٥٥٥٠١٠٤٤٧٧", "٥٥٥٠١٠٤٤٧٧"},
    {"six Devanagari digits", "५५५०१०", Kind::phone, "५५५०१०", std::nullopt},
    {"superscript digits are not decimal digits", "555\u00B9\u00B2\u00B3\u2074", Kind::phone,
     "555\u00B9\u00B2\u00B3\u2074", std::nullopt},
    {"invalid UTF-8 in a phone number", "\xFF 555 010 \xC3 4477\x80", Kind::phone,
     "\xFF 555 010 \xC3 4477\x80", "5550104477"},
    {"truncated sequence at the end", "555 010 4477 \xE2\x82", Kind::phone, "555 010 4477 \xE2\x82",
     "5550104477"},
    {"invalid UTF-8 in an email",
     "A\xFF"
     "B@EXAMPLE.TEST",
     Kind::email, "a\uFFFDb@example.test", "a\uFFFDb@example.test"},
};

std::string caseName(const ::testing::TestParamInfo<HandleCase>& param) {
    std::string name;
    for (const char c : std::string(param.param.name)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

class HandleClassifyTest : public ::testing::TestWithParam<HandleCase> {};

TEST_P(HandleClassifyTest, ClassifiesAndKeys) {
    const HandleCase& testCase = GetParam();
    const Handle handle = Handle::classify(testCase.raw);
    EXPECT_EQ(handle.kind(), testCase.kind);
    EXPECT_EQ(handle.raw(), testCase.payload);
    EXPECT_EQ(HandleNormalizer::matchHint(handle), testCase.key);
}

INSTANTIATE_TEST_SUITE_P(Handles, HandleClassifyTest, ::testing::ValuesIn(handleCases), caseName);

TEST(HandleNormalizerTest, TheSameNumberWithAndWithoutCountryCodeMatches) {
    const auto withCode = HandleNormalizer::matchHint(Handle::classify("+1 555 010 4477"));
    const auto without = HandleNormalizer::matchHint(Handle::classify("(555) 010-4477"));
    ASSERT_TRUE(withCode.has_value());
    EXPECT_EQ(withCode, without);
}

TEST(HandleNormalizerTest, FullWidthDigitsDoNotMatchASCIIDigits) {
    const auto fullWidth = HandleNormalizer::matchHint(Handle::classify("５５５０１０４４７７"));
    const auto ascii = HandleNormalizer::matchHint(Handle::classify("5550104477"));
    ASSERT_TRUE(fullWidth.has_value());
    ASSERT_TRUE(ascii.has_value());
    EXPECT_NE(fullWidth, ascii);
}

struct DigitsCase {
    std::string text;
    std::string digits;
};

TEST(HandleNormalizerTest, PhoneDigitsKeepsDecimalDigitsOnly) {
    const std::vector<DigitsCase> cases = {
        {"", ""},
        {"no digits", ""},
        {"1", "1"},
        {"1 555 010 4477", "5550104477"},
        {"1 555 010 447", "1555010447"},
        {"1-800-FLOWERS", "1800"},
        {"tel:+1-555-010-4477;ext=9", "15550104477"
                                      "9"},
        {"٥-٥", "٥٥"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(HandleNormalizer::phoneDigits(testCase.text), testCase.digits) << testCase.text;
    }
}

TEST(HandleNormalizerTest, EmailKeyIsTrimmedAndLowerCasedWhateverTheHandleHolds) {
    EXPECT_EQ(HandleNormalizer::matchHint(Handle::email(" \tPadded@Example.TEST\n")),
              "padded@example.test");
    EXPECT_EQ(HandleNormalizer::matchHint(Handle::email("\u00A0\u2028 ")), std::nullopt);
    EXPECT_EQ(HandleNormalizer::matchHint(Handle::email("")), std::nullopt);
}

TEST(HandleNormalizerTest, PhoneKeyIgnoresTheHandleText) {
    // A phone handle built by hand may carry anything; only its digits count.
    EXPECT_EQ(HandleNormalizer::matchHint(Handle::phone("call 1 555 010 4477 now")), "5550104477");
    EXPECT_EQ(HandleNormalizer::matchHint(Handle::phone("")), std::nullopt);
}

} // namespace
} // namespace tern
