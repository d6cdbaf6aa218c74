#include "core/messages/AttributedBodyDecoder.h"
#include "core/messages/BinaryPlistScan.h"
#include "core/messages/KeyedArchiveReader.h"
#include "tests/support/KeyedArchiveBlob.h"
#include "tests/support/TypedStreamBlob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace tern;
using tern::testing::doublingArchive;
using tern::testing::KeyedArchiveBlob;
using tern::testing::keyedArchiveBlob;
using tern::testing::nestedArrayArchive;
using tern::testing::typedStreamBlob;
using Ref = KeyedArchiveBlob::Ref;

Bytes str(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

std::string testName(std::string name) {
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// Names the instances of a parameterised test after their case.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
        return testName(param.param.name);
    }
};

// --- The byte scan ---

struct ScanCase {
    std::string name;
    Bytes blob;
    std::optional<std::string> expected;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class TypedStreamScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(TypedStreamScan, FindsTheFirstValidRunAfterTheClassName) {
    const auto& param = GetParam();
    EXPECT_EQ(AttributedBodyDecoder::decodeTypedStream(param.blob), param.expected);
    // Not a keyed archive, so decode gives exactly what the scan gives.
    EXPECT_EQ(AttributedBodyDecoder::decode(param.blob), param.expected);
}

const std::string kThreeHundred = repeated("\xC3\xA9", 150); // "é" x150: 300 bytes

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, TypedStreamScan,
    ::testing::Values(
        ScanCase{"empty", {}, std::nullopt}, ScanCase{"two bytes", {0x2B, 0x01}, std::nullopt},
        ScanCase{"short run", join({str("NSString"), {0x01, 0x2B, 0x03}, str("abc")}), "abc"},
        ScanCase{"two-byte length",
                 join({str("NSString"), {0x2B, 0x81, 0x2C, 0x01}, str(kThreeHundred)}),
                 kThreeHundred},
        ScanCase{"four-byte length",
                 join({str("NSString"), {0x2B, 0x82, 0x05, 0x00, 0x00, 0x00}, str("hello")}),
                 "hello"},
        ScanCase{"eight-byte length",
                 join({str("NSString"), {0x2B, 0x83, 0x05, 0, 0, 0, 0, 0, 0, 0}, str("hello")}),
                 "hello"},
        ScanCase{"zero length stops everything",
                 join({str("NSString"), {0x2B, 0x00, 0x2B, 0x02}, str("ok")}), std::nullopt},
        ScanCase{"invalid run skipped",
                 join({str("NSString"), {0x2B, 0x02, 0xFF, 0xFE, 0x2B, 0x02}, str("ok")}), "ok"},
        ScanCase{"plus inside a failed run is skipped with it",
                 join({str("NSString"), {0x2B, 0x03, 0xC3, 0x2B, 0x01, 0x2B, 0x02}, str("ok")}),
                 "ok"},
        ScanCase{"run before the class name ignored",
                 join({{0x2B, 0x02}, str("no"), str("NSString"), {0x2B, 0x02}, str("hi")}), "hi"},
        ScanCase{"mutable string when no NSString",
                 join({str("NSMutableString"), {0x2B, 0x02}, str("hi")}), "hi"},
        ScanCase{"NSString wins over an earlier NSMutableString",
                 join({str("NSMutableString"),
                       {0x2B, 0x02},
                       str("no"),
                       str("NSString"),
                       {0x2B, 0x02},
                       str("hi")}),
                 "hi"},
        ScanCase{"length past the end", join({str("NSString"), {0x2B, 0x10}, str("abc")}),
                 std::nullopt},
        ScanCase{"lead byte 0x80", join({str("NSString"), {0x2B, 0x80, 0x02}, str("ok")}),
                 std::nullopt},
        ScanCase{"lead byte 0x84", join({str("NSString"), {0x2B, 0x84, 0x02}, str("ok")}),
                 std::nullopt},
        ScanCase{"lead byte 0xFF", join({str("NSString"), {0x2B, 0xFF, 0x02}, str("ok")}),
                 std::nullopt},
        ScanCase{"eight-byte length of -1",
                 join({str("NSString"),
                       {0x2B, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x2B, 0x02},
                       str("ok")}),
                 std::nullopt},
        ScanCase{"eight-byte length near the top of the range",
                 join({str("NSString"),
                       {0x2B, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
                       str("ok")}),
                 std::nullopt},
        ScanCase{"four-byte length past the end",
                 join({str("NSString"), {0x2B, 0x82, 0xFF, 0xFF, 0xFF, 0xFF}, str("ok")}),
                 std::nullopt},
        ScanCase{"length field cut short", join({str("NSString"), {0x2B, 0x81, 0x05}}),
                 std::nullopt},
        ScanCase{"plus as the last byte", join({str("NSString"), {0x2B}}), std::nullopt},
        ScanCase{"class name at the very end", join({{0x2B, 0x02}, str("hiNSString")}),
                 std::nullopt},
        ScanCase{"no run after the class name", str("NSString has no plus"), std::nullopt},
        ScanCase{"no class name", join({{0x2B, 0x02}, str("hi"), {0x2B, 0x02}, str("ho")}),
                 std::nullopt}),
    CaseName());

// --- Strict UTF-8 ---

struct Utf8Case {
    std::string name;
    Bytes run;
    bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class TypedStreamUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(TypedStreamUtf8, AcceptsOnlyWellFormedUtf8) {
    const auto& param = GetParam();
    // The run is followed by a valid one, so a rejected run shows as "ok".
    const Bytes blob = join({str("NSString"),
                             {0x2B, static_cast<std::uint8_t>(param.run.size())},
                             param.run,
                             {0x2B, 0x02},
                             str("ok")});
    const auto expected = param.valid ? std::string(param.run.begin(), param.run.end()) : "ok";
    EXPECT_EQ(AttributedBodyDecoder::decodeTypedStream(blob), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TypedStreamUtf8,
    ::testing::Values(Utf8Case{"ascii", str("plain"), true}, Utf8Case{"NUL byte", {0x00}, true},
                      Utf8Case{"U+0080", {0xC2, 0x80}, true},
                      Utf8Case{"U+0800", {0xE0, 0xA0, 0x80}, true},
                      Utf8Case{"U+D7FF", {0xED, 0x9F, 0xBF}, true},
                      Utf8Case{"U+E000", {0xEE, 0x80, 0x80}, true},
                      Utf8Case{"U+FFFF", {0xEF, 0xBF, 0xBF}, true},
                      Utf8Case{"U+10000", {0xF0, 0x90, 0x80, 0x80}, true},
                      Utf8Case{"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, true},
                      Utf8Case{"overlong two bytes C0", {0xC0, 0x80}, false},
                      Utf8Case{"overlong two bytes C1", {0xC1, 0xBF}, false},
                      Utf8Case{"overlong three bytes", {0xE0, 0x9F, 0xBF}, false},
                      Utf8Case{"overlong four bytes", {0xF0, 0x8F, 0xBF, 0xBF}, false},
                      Utf8Case{"high surrogate", {0xED, 0xA0, 0x80}, false},
                      Utf8Case{"low surrogate", {0xED, 0xBF, 0xBF}, false},
                      Utf8Case{"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
                      Utf8Case{"lead F5", {0xF5, 0x80, 0x80, 0x80}, false},
                      Utf8Case{"lone continuation", {0x61, 0x80}, false},
                      Utf8Case{"sequence cut short", {0x61, 0xE2, 0x82}, false},
                      Utf8Case{"bad continuation", {0xE2, 0x28, 0xA1}, false},
                      Utf8Case{"bad last continuation", {0xF0, 0x9F, 0x98, 0x41}, false}),
    CaseName());

// --- Helpers ---

struct LengthCase {
    std::string name;
    Bytes bytes;
    std::size_t index;
    std::optional<std::pair<std::int64_t, std::size_t>> expected;
};

TEST(ReadVariableLength, DecodesEveryForm) {
    using P = std::pair<std::int64_t, std::size_t>;
    const std::vector<LengthCase> cases = {
        {"short", {0x7F}, 0, P{127, 1}},
        {"short at an offset", {0xAA, 0x05, 0xAA}, 1, P{5, 2}},
        {"zero", {0x00}, 0, P{0, 1}},
        {"two bytes little-endian", {0x81, 0x2C, 0x01}, 0, P{300, 3}},
        {"four bytes little-endian", {0x82, 0x04, 0x03, 0x02, 0x01, 0xAA}, 0, P{0x01020304, 5}},
        {"four bytes unsigned", {0x82, 0xFF, 0xFF, 0xFF, 0xFF}, 0, P{0xFFFFFFFF, 5}},
        {"eight bytes", {0x83, 1, 2, 3, 4, 5, 6, 7, 0x08}, 0, P{0x0807060504030201, 9}},
        {"eight bytes signed", {0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, P{-1, 9}},
        {"index at the end", {0x01}, 1, std::nullopt},
        {"index past the end", {0x01}, 7, std::nullopt},
        {"two bytes cut short", {0x81, 0x2C}, 0, std::nullopt},
        {"four bytes cut short", {0x82, 1, 2, 3}, 0, std::nullopt},
        {"eight bytes cut short", {0x83, 1, 2, 3, 4, 5, 6, 7}, 0, std::nullopt},
        {"lead 0x80", {0x80, 0x01, 0x01}, 0, std::nullopt},
        {"lead 0x84", {0x84, 0x01, 0x01, 0x01, 0x01}, 0, std::nullopt},
        {"lead 0xFF", {0xFF, 0x01, 0x01, 0x01, 0x01}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AttributedBodyDecoder::readVariableLength(c.bytes, c.index), c.expected);
    }
}

TEST(FirstIndex, GivesTheIndexPastTheFirstMatch) {
    struct Case {
        std::string name;
        std::string pattern;
        std::string bytes;
        std::optional<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {"empty pattern", "", "abc", std::nullopt},
        {"pattern longer than bytes", "abcd", "abc", std::nullopt},
        {"whole array", "abc", "abc", 3},
        {"at the start", "ab", "abxab", 2},
        {"at the end", "xy", "abcxy", 5},
        {"after a partial match", "aab", "aaab", 4},
        {"absent", "zz", "abcabc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AttributedBodyDecoder::firstIndex(str(c.pattern), str(c.bytes)), c.expected);
    }
}

// --- Typed streams as Messages writes them ---

struct TextCase {
    std::string name;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class RealShapedTypedStream : public ::testing::TestWithParam<TextCase> {};

TEST_P(RealShapedTypedStream, GivesTheTextBack) {
    const Bytes blob = typedStreamBlob(GetParam().text);
    EXPECT_EQ(AttributedBodyDecoder::decode(blob), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RealShapedTypedStream,
    ::testing::Values(TextCase{"short", "See you at the test fixture"}, TextCase{"one byte", "k"},
                      TextCase{"127 bytes", repeated("a", 127)},
                      TextCase{"128 bytes", repeated("b", 128)},
                      TextCase{"300 bytes", repeated("fake text ", 30)},
                      TextCase{"over 64 KiB", repeated("0123456789abcdef", 4200)},
                      TextCase{"multi-byte", "Gr\xC3\xBC\xC3\x9F"
                                             "e \xE2\x9C\x93 caf\xC3\xA9"},
                      TextCase{"emoji", "\xF0\x9F\x98\x80 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
                      TextCase{"plus signs", "1+1=2 ++ +"}, TextCase{"starts with plus", "+\x02no"},
                      TextCase{"names a class", "NSString NSMutableString"}),
    CaseName());

TEST(RealShapedTypedStream, UsesTheLengthFormsMessagesWrites) {
    // Where the run's length sits: just after the '+' that follows the NSString class name.
    const auto lengthLead = [](const Bytes& blob) {
        const auto classEnd = AttributedBodyDecoder::firstIndex(str("NSString"), blob);
        return classEnd ? blob.at(*classEnd + 5) : std::uint8_t{0};
    };
    EXPECT_EQ(lengthLead(typedStreamBlob(repeated("a", 127))), 127);
    EXPECT_EQ(lengthLead(typedStreamBlob(repeated("a", 300))), 0x81);
    EXPECT_EQ(lengthLead(typedStreamBlob(repeated("a", 70000))), 0x82);
}

// --- Keyed archives ---

// An NSAttributedString archived by hand, with its string given by the caller.
Bytes attributedStringWith(KeyedArchiveBlob& archive, KeyedArchiveBlob::Value string,
                           std::vector<std::string> chain = {"NSAttributedString", "NSObject"}) {
    const Ref root{archive.nextIndex()};
    archive.addObject({{"NSString", std::move(string)}, {"$class", Ref{root.index + 1}}});
    archive.addClass(std::move(chain));
    return archive.build(root);
}

struct ArchiveCase {
    std::string name;
    std::function<Bytes()> blob;
    std::optional<std::string> expected;
};

void PrintTo(const ArchiveCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyedArchive : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(KeyedArchive, ReadsOnlyAnAttributedStringsText) {
    const Bytes blob = GetParam().blob();
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(KeyedArchiveReader::attributedStringText(blob), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KeyedArchive,
    ::testing::Values(
        ArchiveCase{"as the system writes it",
                    [] { return keyedArchiveBlob("A fake message for the test"); },
                    "A fake message for the test"},
        ArchiveCase{"multi-byte text",
                    [] { return keyedArchiveBlob("caf\xC3\xA9 \xF0\x9F\x98\x80"); },
                    "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        ArchiveCase{"empty text", [] { return keyedArchiveBlob(""); }, ""},
        ArchiveCase{"plain string object",
                    [] {
                        KeyedArchiveBlob a;
                        const auto s = a.addString("plain");
                        return attributedStringWith(a, Ref{s});
                    },
                    "plain"},
        ArchiveCase{
            "NSString holding bytes",
            [] {
                KeyedArchiveBlob a;
                const auto cls = a.addClass({"NSString", "NSObject"});
                const auto s = a.addObject({{"NS.bytes", str("as bytes")}, {"$class", Ref{cls}}});
                return attributedStringWith(a, Ref{s});
            },
            "as bytes"},
        ArchiveCase{
            "NS.string by reference",
            [] {
                KeyedArchiveBlob a;
                const auto text = a.addString("by reference");
                const auto cls = a.addClass({"NSMutableString", "NSString", "NSObject"});
                const auto s = a.addObject({{"NS.string", Ref{text}}, {"$class", Ref{cls}}});
                return attributedStringWith(a, Ref{s});
            },
            "by reference"},
        ArchiveCase{"root of another class holding NSString",
                    [] {
                        KeyedArchiveBlob a;
                        const auto s = a.addString("not an attributed string");
                        return attributedStringWith(a, Ref{s}, {"NSDictionary", "NSObject"});
                    },
                    std::nullopt},
        ArchiveCase{"class without a chain",
                    [] {
                        KeyedArchiveBlob a;
                        const auto s = a.addString("x");
                        return attributedStringWith(a, Ref{s}, {});
                    },
                    std::nullopt},
        ArchiveCase{"class given inline",
                    [] {
                        KeyedArchiveBlob a;
                        const auto s = a.addString("x");
                        const Ref root{a.addObject(
                            {{"NSString", Ref{s}}, {"$class", std::string("NSAttributedString")}})};
                        return a.build(root);
                    },
                    std::nullopt},
        ArchiveCase{
            "string object of another class",
            [] {
                KeyedArchiveBlob a;
                const auto cls = a.addClass({"NSNumber", "NSValue", "NSObject"});
                const auto s = a.addObject({{"NS.string", std::string("x")}, {"$class", Ref{cls}}});
                return attributedStringWith(a, Ref{s});
            },
            std::nullopt},
        ArchiveCase{"string given inline",
                    [] {
                        KeyedArchiveBlob a;
                        return attributedStringWith(a, std::string("inline"));
                    },
                    std::nullopt},
        ArchiveCase{"no string",
                    [] {
                        KeyedArchiveBlob a;
                        const auto cls = a.addClass({"NSAttributedString", "NSObject"});
                        return a.build(Ref{a.addObject({{"$class", Ref{cls}}})});
                    },
                    std::nullopt},
        ArchiveCase{"root is a string",
                    [] {
                        KeyedArchiveBlob a;
                        return a.build(Ref{a.addString("root")});
                    },
                    std::nullopt},
        ArchiveCase{"another archiver",
                    [] {
                        KeyedArchiveBlob a;
                        const auto s = a.addString("x");
                        const Ref root{a.nextIndex()};
                        a.addObject({{"NSString", Ref{s}}, {"$class", Ref{root.index + 1}}});
                        a.addClass({"NSAttributedString", "NSObject"});
                        return a.build(root, "NSArchiver");
                    },
                    std::nullopt},
        ArchiveCase{"root reference out of range",
                    [] {
                        KeyedArchiveBlob a;
                        a.addString("x");
                        return a.build(Ref{99});
                    },
                    std::nullopt},
        ArchiveCase{"string reference out of range",
                    [] {
                        KeyedArchiveBlob a;
                        return attributedStringWith(a, Ref{1000});
                    },
                    std::nullopt},
        ArchiveCase{
            "class reference out of range",
            [] {
                KeyedArchiveBlob a;
                const auto s = a.addString("x");
                return a.build(Ref{a.addObject({{"NSString", Ref{s}}, {"$class", Ref{77}}})});
            },
            std::nullopt},
        ArchiveCase{"string refers to itself",
                    [] {
                        KeyedArchiveBlob a;
                        const auto s = a.addRef(Ref{a.nextIndex()});
                        return attributedStringWith(a, Ref{s});
                    },
                    std::nullopt},
        ArchiveCase{"two references in a loop",
                    [] {
                        KeyedArchiveBlob a;
                        const auto first = a.nextIndex();
                        a.addRef(Ref{first + 1});
                        a.addRef(Ref{first});
                        return attributedStringWith(a, Ref{first});
                    },
                    std::nullopt},
        ArchiveCase{"NS.string refers back to its own object",
                    [] {
                        KeyedArchiveBlob a;
                        const auto cls = a.addClass({"NSMutableString", "NSString", "NSObject"});
                        const auto s = a.nextIndex();
                        a.addObject({{"NS.string", Ref{s}}, {"$class", Ref{cls}}});
                        return attributedStringWith(a, Ref{s});
                    },
                    std::nullopt},
        ArchiveCase{
            "class refers to the root itself",
            [] {
                KeyedArchiveBlob a;
                const auto s = a.addString("x");
                const auto root = a.nextIndex();
                return a.build(Ref{a.addObject({{"NSString", Ref{s}}, {"$class", Ref{root}}})});
            },
            std::nullopt},
        ArchiveCase{"long chain of references",
                    [] {
                        KeyedArchiveBlob a;
                        const auto text = a.addString("far away");
                        auto target = text;
                        for (int i = 0; i < 100; ++i) {
                            target = a.addRef(Ref{target});
                        }
                        return attributedStringWith(a, Ref{target});
                    },
                    std::nullopt}),
    CaseName());

TEST(KeyedArchive, RejectsWhatIsNotABinaryKeyedArchive) {
    const Bytes archive = keyedArchiveBlob("fake text");
    Bytes otherMagic = archive;
    otherMagic[7] = '1';
    Bytes garbageBody = str("bplist00");
    garbageBody.resize(64, 0xA5);

    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"magic only", str("bplist00")},
        {"another version", otherMagic},
        {"garbage after the magic", garbageBody},
        {"XML property list", str("<?xml version=\"1.0\"?><plist><dict/></plist>")},
        {"typed stream", typedStreamBlob("fake text")},
    };
    for (const auto& [name, blob] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(KeyedArchiveReader::attributedStringText(blob), std::nullopt);
    }
}

TEST(KeyedArchive, RejectsEveryTruncation) {
    const Bytes archive = keyedArchiveBlob("fake text");
    for (std::size_t length = 0; length < archive.size(); ++length) {
        SCOPED_TRACE(length);
        const ByteView prefix(archive.data(), length);
        EXPECT_EQ(KeyedArchiveReader::attributedStringText(prefix), std::nullopt);
    }
}

TEST(Decode, PrefersTheKeyedArchivesText) {
    EXPECT_EQ(AttributedBodyDecoder::decode(keyedArchiveBlob("fake keyed text")),
              "fake keyed text");
}

TEST(Decode, FallsThroughToTheScanWhenTheArchiveHasNoText) {
    // An attributed string with empty text whose other bytes hold a typed-stream run: only the
    // scan can find "hi".
    KeyedArchiveBlob a;
    const auto s = a.addString("");
    const auto cls = a.addClass({"NSAttributedString", "NSObject"});
    const auto extra = a.addData(join({str("NSString"), {0x2B, 0x02}, str("hi")}));
    const Bytes blob = a.build(Ref{
        a.addObject({{"NSString", Ref{s}}, {"NSAttributes", Ref{extra}}, {"$class", Ref{cls}}})});

    ASSERT_EQ(KeyedArchiveReader::attributedStringText(blob), "");
    EXPECT_EQ(AttributedBodyDecoder::decode(blob), "hi");
}

TEST(Decode, DropsAKeyedArchivesTextThatIsNotUtf8) {
    KeyedArchiveBlob a;
    const auto cls = a.addClass({"NSString", "NSObject"});
    const auto s = a.addObject({{"NS.bytes", Bytes{0x61, 0xFF, 0x62}}, {"$class", Ref{cls}}});
    const Bytes blob = attributedStringWith(a, Ref{s});

    ASSERT_TRUE(KeyedArchiveReader::attributedStringText(blob).has_value());
    EXPECT_EQ(AttributedBodyDecoder::decode(blob), AttributedBodyDecoder::decodeTypedStream(blob));
    EXPECT_NE(AttributedBodyDecoder::decode(blob), std::optional<std::string>("a\xFF"
                                                                              "b"));
}

// --- Bounds: what the property list parser is given ---

using BinaryPlistScan::Limits;
using BinaryPlistScan::Verdict;

struct BoundsCase {
    std::string name;
    std::function<Bytes()> blob;
    Verdict verdict;
};

void PrintTo(const BoundsCase& c, std::ostream* os) {
    *os << c.name;
}

} // namespace

namespace tern::BinaryPlistScan {

void PrintTo(Verdict verdict, std::ostream* os) {
    *os << (verdict == Verdict::withinBounds ? "withinBounds"
            : verdict == Verdict::malformed  ? "malformed"
                                             : "outOfBounds");
}

} // namespace tern::BinaryPlistScan

namespace {

class ArchiveBounds : public ::testing::TestWithParam<BoundsCase> {};

// Each of the archives out of bounds reached the parser once: the deep ones overflowed its stack
// or took seconds (it checks every node against all of its ancestors), the doubling ones would
// have expanded without end, the large ones would have been copied whole.
TEST_P(ArchiveBounds, OnlyWhatIsWithinBoundsIsParsed) {
    const Bytes blob = GetParam().blob();
    const Limits limits;
    const KeyedArchiveReader::Reading reading = KeyedArchiveReader::read(blob);
    EXPECT_EQ(reading.shape.verdict, GetParam().verdict);
    // The walk stops at the first limit it reaches, however far the archive goes on.
    EXPECT_LE(reading.shape.depth, limits.depth + 1);
    EXPECT_LE(reading.shape.nodes, limits.nodes + 1);
    EXPECT_LE(reading.shape.payloadBytes, limits.payloadBytes + blob.size());
    if (GetParam().verdict == Verdict::outOfBounds) {
        EXPECT_EQ(reading.text, std::nullopt);
        EXPECT_EQ(AttributedBodyDecoder::decode(blob), std::nullopt);
    }
}

// What no archive the system writes comes near: the message text is an archived string with a
// few attributes, five levels deep.
Bytes textWithManyObjects(std::size_t objects) {
    KeyedArchiveBlob a;
    const auto s = a.addString("fake text");
    for (std::uint64_t i = 0; a.nextIndex() < objects; ++i) {
        a.addInteger(i);
    }
    return attributedStringWith(a, Ref{s});
}

// The writer stores equal strings once, so the copies are references to one object, which the
// parser copies once per reference.
Bytes textReferencedTimes(std::size_t bytes, std::size_t times) {
    KeyedArchiveBlob a;
    const std::string text(bytes, 'a');
    const auto s = a.addString(text);
    for (std::size_t i = 1; i < times; ++i) {
        a.addString(text);
    }
    return attributedStringWith(a, Ref{s});
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ArchiveBounds,
    ::testing::Values(
        BoundsCase{"as the system writes it", [] { return keyedArchiveBlob("fake text"); },
                   Verdict::withinBounds},
        BoundsCase{"arrays 30 deep", [] { return nestedArrayArchive(30); }, Verdict::withinBounds},
        BoundsCase{"arrays 31 deep", [] { return nestedArrayArchive(31); }, Verdict::outOfBounds},
        BoundsCase{"arrays 80,000 deep", [] { return nestedArrayArchive(80'000); },
                   Verdict::outOfBounds},
        BoundsCase{"arrays 200,000 deep", [] { return nestedArrayArchive(200'000); },
                   Verdict::outOfBounds},
        BoundsCase{"references doubling 15 times", [] { return doublingArchive(15); },
                   Verdict::withinBounds},
        BoundsCase{"references doubling 16 times", [] { return doublingArchive(16); },
                   Verdict::outOfBounds},
        BoundsCase{"references doubling 64 times", [] { return doublingArchive(64); },
                   Verdict::outOfBounds},
        BoundsCase{"90,000 objects", [] { return textWithManyObjects(90'000); },
                   Verdict::withinBounds},
        BoundsCase{"100,001 objects", [] { return textWithManyObjects(100'001); },
                   Verdict::outOfBounds},
        BoundsCase{"4 MiB of text", [] { return keyedArchiveBlob(std::string(4'000'000, 'a')); },
                   Verdict::withinBounds},
        BoundsCase{"5 MiB of text",
                   [] { return keyedArchiveBlob(std::string(5 * 1024 * 1024, 'a')); },
                   Verdict::outOfBounds},
        BoundsCase{"a megabyte of text referenced 17 times",
                   [] { return textReferencedTimes(1024 * 1024, 17); }, Verdict::outOfBounds}),
    CaseName());

TEST(ArchiveBounds, CountsTheNodesTheParserBuilds) {
    // The frame: the top dictionary with four keys and four values, "$top" with its key and UID,
    // "$objects" with "$null"; then three arrays that each hold the next one twice: 1 + 2 + 4
    // arrays and 8 strings.
    const BinaryPlistScan::Shape shape = BinaryPlistScan::measure(doublingArchive(3));
    EXPECT_EQ(shape.verdict, Verdict::withinBounds);
    EXPECT_EQ(shape.objects, 16u);
    EXPECT_EQ(shape.nodes, 12u + 15u);
    EXPECT_EQ(shape.depth, 6u);
    EXPECT_EQ(KeyedArchiveReader::read(keyedArchiveBlob("fake text")).text, "fake text");
}

TEST(ArchiveBounds, StopsJustPastEachLimit) {
    const Bytes nested = nestedArrayArchive(10); // 12 levels, 22 nodes
    const Bytes deeper = nestedArrayArchive(20); // 22 levels, 32 nodes: the walk stops at 12
    const Bytes doubling = doublingArchive(3);   // 6 levels, 27 nodes, 16 objects
    const Bytes text = keyedArchiveBlob("fake text");
    const std::size_t textPayload = BinaryPlistScan::measure(text).payloadBytes;
    struct Case {
        std::string name;
        const Bytes& blob;
        Limits limits;
        Verdict verdict;
        std::size_t nodes;
        std::size_t depth;
    };
    const std::vector<Case> cases = {
        {"depth at the limit", nested, Limits{.depth = 12}, Verdict::withinBounds, 22, 12},
        {"depth past the limit", deeper, Limits{.depth = 11}, Verdict::outOfBounds, 22, 12},
        {"nodes at the limit", doubling, Limits{.nodes = 27}, Verdict::withinBounds, 27, 6},
        {"nodes past the limit", doubling, Limits{.nodes = 26}, Verdict::outOfBounds, 27, 6},
        {"objects past the limit", doubling, Limits{.nodes = 15}, Verdict::outOfBounds, 0, 0},
        {"size at the limit", text, Limits{.bytes = text.size()}, Verdict::withinBounds, 0, 0},
        {"size past the limit", text, Limits{.bytes = text.size() - 1}, Verdict::outOfBounds, 0, 0},
        {"payload at the limit", text, Limits{.payloadBytes = textPayload}, Verdict::withinBounds,
         0, 0},
        {"payload past the limit", text, Limits{.payloadBytes = textPayload - 1},
         Verdict::outOfBounds, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BinaryPlistScan::Shape shape = BinaryPlistScan::measure(c.blob, c.limits);
        EXPECT_EQ(shape.verdict, c.verdict);
        if (c.nodes > 0) {
            EXPECT_EQ(shape.nodes, c.nodes);
            EXPECT_EQ(shape.depth, c.depth);
        }
        const KeyedArchiveReader::Reading reading = KeyedArchiveReader::read(c.blob, c.limits);
        EXPECT_EQ(reading.shape.verdict, c.verdict);
        if (&c.blob == &text) {
            EXPECT_EQ(reading.text, c.verdict == Verdict::withinBounds
                                        ? std::optional<std::string>("fake text")
                                        : std::nullopt);
        }
    }
}

// The trailer's fields of a real archive, changed one at a time: each makes the object table or a
// reference point where it must not, and the parser never sees the bytes.
TEST(ArchiveBounds, TurnsDownABrokenTrailer) {
    const Bytes archive = keyedArchiveBlob("fake text");
    const std::size_t trailer = archive.size() - 32;
    const auto withField = [&](std::size_t at, std::size_t width, std::uint64_t value) {
        Bytes changed = archive;
        for (std::size_t i = 0; i < width; ++i) {
            changed[trailer + at + width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return changed;
    };
    const std::uint64_t objects = BinaryPlistScan::measure(archive).objects;
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"offset size 0", withField(6, 1, 0)},
        {"offset size 9", withField(6, 1, 9)},
        {"reference size 0", withField(7, 1, 0)},
        {"no objects", withField(8, 8, 0)},
        {"fewer objects than referenced", withField(8, 8, 3)},
        {"more objects than the table holds", withField(8, 8, objects + 1)},
        {"object count near 2^64", withField(8, 8, ~std::uint64_t{0})},
        {"top object past the count", withField(16, 8, objects)},
        {"table inside the header", withField(24, 8, 4)},
        {"table inside the trailer", withField(24, 8, trailer)},
        {"table past the end", withField(24, 8, ~std::uint64_t{0} - 4)},
    };
    ASSERT_EQ(BinaryPlistScan::measure(archive).verdict, Verdict::withinBounds);
    for (const auto& [name, blob] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(BinaryPlistScan::measure(blob).verdict, Verdict::malformed);
        EXPECT_EQ(KeyedArchiveReader::attributedStringText(blob), std::nullopt);
    }
}

// --- Whatever the bytes ---

TEST(DecodeProperty, RandomBytesNeverCrash) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> size(0, 400);
    const Bytes markers[] = {str("bplist00"), str("NSString"), str("NSMutableString"),
                             {0x2B, 0x81},    {0x2B, 0x83},    {0x2B, 0x05}};
    for (int round = 0; round < 5000; ++round) {
        Bytes blob(size(random));
        for (auto& b : blob) {
            b = static_cast<std::uint8_t>(byte(random));
        }
        // Plant the markers the decoders look for, so runs and archive parsing get exercised and
        // not only the early exits.
        for (const auto& marker : markers) {
            if (byte(random) < 96 && blob.size() >= marker.size()) {
                const bool atStart = &marker == &markers[0] && round % 4 == 0;
                const std::size_t at = atStart ? 0
                                               : static_cast<std::size_t>(byte(random)) %
                                                     (blob.size() - marker.size() + 1);
                std::copy(marker.begin(), marker.end(),
                          blob.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
        const auto decoded = AttributedBodyDecoder::decode(blob);
        const bool keyed = AttributedBodyDecoder::firstIndex(str("bplist00"), blob) == 8;
        if (!keyed) {
            EXPECT_EQ(decoded, AttributedBodyDecoder::decodeTypedStream(blob));
        }
    }
}

// The text and where it sits in a real-shaped blob, for properties that depend on positions.
struct Layout {
    std::string text = "fake text + more";
    Bytes blob = typedStreamBlob(text);
    std::size_t classStart = *AttributedBodyDecoder::firstIndex(str("NSString"), blob) - 8;
    std::size_t textEnd = *AttributedBodyDecoder::firstIndex(str(text), blob);
};

TEST(DecodeProperty, TruncatedTypedStreamGivesTextOnlyWhenTheRunIsWhole) {
    const Layout layout;
    for (std::size_t length = 0; length <= layout.blob.size(); ++length) {
        SCOPED_TRACE(length);
        const ByteView prefix(layout.blob.data(), length);
        const auto expected = length >= layout.textEnd ? std::optional(layout.text) : std::nullopt;
        EXPECT_EQ(AttributedBodyDecoder::decode(prefix), expected);
    }
}

TEST(DecodeProperty, MutatedTypedStreamNeverCrashes) {
    const Layout layout;
    for (std::size_t at = 0; at < layout.blob.size(); ++at) {
        const std::uint8_t original = layout.blob[at];
        for (const std::uint8_t value :
             {std::uint8_t{0x00}, std::uint8_t{0x2B}, std::uint8_t{0x7F}, std::uint8_t{0x80},
              std::uint8_t{0x81}, std::uint8_t{0x82}, std::uint8_t{0x83}, std::uint8_t{0xFF},
              static_cast<std::uint8_t>(original ^ 0x01),
              static_cast<std::uint8_t>(original ^ 0x80)}) {
            Bytes mutated = layout.blob;
            mutated[at] = value;
            const auto decoded = AttributedBodyDecoder::decode(mutated);
            // Bytes before the string's class name are never read, nor is anything after the
            // first good run.
            if (at < layout.classStart || at >= layout.textEnd) {
                SCOPED_TRACE(at);
                EXPECT_EQ(decoded, layout.text);
            }
        }
    }
}

TEST(DecodeProperty, MutatedKeyedArchiveNeverCrashes) {
    const Bytes archive = keyedArchiveBlob("fake keyed text");
    std::size_t stillRead = 0;
    for (std::size_t at = 0; at < archive.size(); ++at) {
        for (const int delta : {0x01, 0x10, 0x80, 0xFF}) {
            Bytes mutated = archive;
            mutated[at] = static_cast<std::uint8_t>(mutated[at] ^ delta);
            if (AttributedBodyDecoder::decode(mutated) ==
                std::optional<std::string>("fake keyed text")) {
                ++stillRead;
            }
        }
    }
    // Damage to bytes the walk never reads (the version number, the attribute dictionary) leaves
    // the text readable; all other damage has to end in a clean "no text", which the sanitizers
    // watch over.
    EXPECT_GT(stillRead, 0u);
}

} // namespace
