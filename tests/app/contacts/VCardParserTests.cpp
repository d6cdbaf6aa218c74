#include "VuvoVuvad/contacts/VCardParser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vuvo {
namespace {

using Contact = AddressBook::Contact;
using Property = AddressBook::Property;

const AddressBook::Properties allProperties{Property::givenName, Property::familyName,
                                            Property::organizationName, Property::phoneNumbers,
                                            Property::emailAddresses};

std::string readFixture(const std::string& name) {
    std::ifstream file(std::string(VUVO_VCARD_FIXTURES) + "/" + name, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "missing fixture " << name;
        return {};
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

enum class LineEnding { lf, crlf, cr };

std::string toString(LineEnding ending) {
    switch (ending) {
    case LineEnding::lf:
        return "LF";
    case LineEnding::crlf:
        return "CRLF";
    case LineEnding::cr:
        return "CR";
    }
    return "?";
}

// The text with every line break (whatever the checkout made of it) written as `ending`.
std::string withLineEndings(const std::string& text, LineEnding ending) {
    const std::string separator = ending == LineEnding::lf     ? "\n"
                                  : ending == LineEnding::crlf ? "\r\n"
                                                               : "\r";
    std::string result;
    result.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        if (text[i] == '\n') {
            result += separator;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

struct Parsed {
    std::vector<Contact> contacts;
    VCardParser::Outcome outcome;
};

Parsed parse(std::string_view text, AddressBook::Properties properties = allProperties) {
    Parsed parsed;
    parsed.outcome = VCardParser::parse(
        text, properties, [&](const Contact& contact) { parsed.contacts.push_back(contact); });
    return parsed;
}

Contact person(std::string given, std::string family, std::string organization = {},
               std::vector<std::string> phones = {}, std::vector<std::string> emails = {}) {
    return Contact{.givenName = std::move(given),
                   .familyName = std::move(family),
                   .organizationName = std::move(organization),
                   .phoneNumbers = std::move(phones),
                   .emailAddresses = std::move(emails)};
}

} // namespace

// gtest prints contacts in failure messages; the data are the fixtures' fake values.
void PrintTo(const Contact& contact, std::ostream* out) {
    *out << "{given '" << contact.givenName << "', family '" << contact.familyName << "', org '"
         << contact.organizationName << "', phones [";
    for (const auto& phone : contact.phoneNumbers) {
        *out << "'" << phone << "' ";
    }
    *out << "], emails [";
    for (const auto& email : contact.emailAddresses) {
        *out << "'" << email << "' ";
    }
    *out << "]}";
}

namespace {

// ---------------------------------------------------------------------------------------------
// Exports as the common writers produce them, each read with LF, CRLF and CR line breaks

struct ExportCase {
    std::string name;
    std::string file;
    std::vector<Contact> expected;
    std::int64_t malformed = 0;
};

const std::vector<ExportCase> exportCases = {
    {"appleWithGroupsLabelsAndPhoto",
     "apple-export.vcf",
     {person("Jonas", "Appleseed", "Example Orchard", {"+1 (555) 010-0101", "(555) 010-0102"},
             {"Jonas.Appleseed@Example.com", "jonas@example.org"}),
      person("", "", "Example Orchard Supply", {"555-010-0110"})}},
    {"googleWithTypedPhonesAndEmails",
     "google-export.vcf",
     {person("Mira", "Quell", "Quell Works", {"+1 555-010-0201", "555 010 0202"},
             {"mira.quell@example.org", "MQuell@Example.NET"}),
      person("Ben", "O'Tester", "", {"555-0123"}, {"ben.otester@example.com"})}},
    {"android21QuotedPrintableAndBase64Photos",
     "android-2.1.vcf",
     {person("\u00C9lodie", "\u00C5str\u00F6m-Lindqvist-Bergstr\u00F6m-Sandstr\u00F6m", "",
             {"+15550100301", "555-010-0302"}, {"elodie@example.com"}),
      person("Chidi", "Okafor", "", {"(555) 010-0303"}, {"chidi@example.net"})}},
    {"iso88591DeclaredQuotedAndUndeclared",
     "iso-8859-1.vcf",
     {person("J\u00FCrgen", "M\u00FCller", "", {"+49 555 0100401"}, {"juergen@example.de"}),
      person("Ren\u00E9e", "Fran\u00E7ois", "", {"555-010-0402"}),
      person("In\u00EAs", "Gon\u00E7alves", "Caf\u00E9 Exemplo")}},
    {"vcard40TelURIsAndQuotedParameters",
     "vcard-4.0.vcf",
     {person("Tomas", "Verde", "Verde & Sons", {"+1-555-010-0501", "+1-555-010-0502"},
             {"tomas.verde@example.com"}),
      person("Sol Example", "", "", {"555-010-0503"}, {"sol@example.com"}),
      person("Priya", "Rao", "", {"+1-555-010-0504"})}},
    {"severalCardsAfterByteOrderMark",
     "several-with-bom.vcf",
     {person("Aino", "Aaltonen", "", {"+358 555 0100601"}),
      person("Bo", "Berg", "", {}, {"bo.berg@example.com"}),
      person("Cleo", "Castro", "", {"555-010-0603"}, {"cleo@example.com"})}},
    {"foldedValuesParametersAndNames",
     "folded-lines.vcf",
     {person("Fernanda Maria Juliana", "Longname-Folding", "", {"+1 555 010\t0701"},
             {"fernanda.maria.juliana.longname-folding@example.com", "split.name@example.com"})}},
    {"malformedCardsSkippedAndCounted",
     "malformed.vcf",
     {person("Good", "First", "", {}, {"good.first@example.com"}),
      person("Good", "Second", "", {}, {"good.second@example.com"}),
      person("Good", "Third", "", {"555-010-0801"})},
     3},
};

class ExportTest : public ::testing::TestWithParam<std::tuple<ExportCase, LineEnding>> {};

TEST_P(ExportTest, ReadsEveryCardWithTheKeptProperties) {
    const auto& [testCase, ending] = GetParam();
    const Parsed parsed = parse(withLineEndings(readFixture(testCase.file), ending));
    EXPECT_EQ(parsed.contacts, testCase.expected);
    EXPECT_EQ(parsed.outcome,
              (VCardParser::Outcome{static_cast<std::int64_t>(testCase.expected.size()),
                                    testCase.malformed}));
}

INSTANTIATE_TEST_SUITE_P(VCardParser, ExportTest,
                         ::testing::Combine(::testing::ValuesIn(exportCases),
                                            ::testing::Values(LineEnding::lf, LineEnding::crlf,
                                                              LineEnding::cr)),
                         [](const auto& testInfo) {
                             return std::get<0>(testInfo.param).name + "_" +
                                    toString(std::get<1>(testInfo.param));
                         });

// ---------------------------------------------------------------------------------------------
// Single rules, on small cards

struct RuleCase {
    std::string name;
    std::string text;
    std::vector<Contact> expected;
    std::int64_t malformed = 0;
};

std::string card(const std::string& body, const std::string& version = "3.0") {
    return "BEGIN:VCARD\nVERSION:" + version + "\n" + body + "END:VCARD\n";
}

std::string utf16LittleEndian(const std::string& ascii) {
    std::string result = "\xFF\xFE";
    for (const char c : ascii) {
        result.push_back(c);
        result.push_back('\0');
    }
    return result;
}

const std::vector<RuleCase> ruleCases = {
    {"textEscapesInStructuredValues",
     card("N:Smith\\, Jr.;Anna\\;Marie;;;\nORG:Back\\\\slash\\nCo;Dept\n"
          "EMAIL:esc\\,aped@example.com\n"),
     {person("Anna;Marie", "Smith, Jr.", "Back\\slash\nCo", {}, {"esc,aped@example.com"})}},
    {"lowerCaseNamesAndBareTypes",
     "begin:vcard\nversion:2.1\nn:Low;Case\ntel;cell;pref:555-010-0901\n"
     "email;internet:low@example.com\nend:vcard\n",
     {person("Case", "Low", "", {"555-010-0901"}, {"low@example.com"})}},
    {"quotedPrintableWithLowerCaseHexAndBareEncoding",
     card("N;CHARSET=UTF-8;QUOTED-PRINTABLE:Ex=c3=a9mple;Zo=C3=AB;;;\n", "2.1"),
     {person("Zo\u00EB", "Ex\u00E9mple")}},
    {"base64TextValue",
     card("N;ENCODING=b;CHARSET=UTF-8:QmV0YTtCZWE7Ozs=\n"),
     {person("Bea", "Beta")}},
    {"declaredWindows1252",
     card("N;CHARSET=windows-1252:Price\x80;Penny;;;\n", "2.1"),
     {person("Penny", "Price\u20AC")}},
    {"unknownCharsetReadAsUTF8",
     card("N;CHARSET=x-made-up:D\u00FCrr;Dee;;;\n", "2.1"),
     {person("Dee", "D\u00FCrr")}},
    {"formattedNameWhenNoOtherName",
     card("FN:Only Formatted\nTEL:555-010-0902\n"),
     {person("Only Formatted", "", "", {"555-010-0902"})}},
    {"organisationRatherThanFormattedName",
     card("N:;;;;\nFN:Shop Person\nORG:Shop\n"),
     {person("", "", "Shop")}},
    {"telURIWithoutValueParameterAndPercentEscapes",
     card("TEL:tel:+1-555-010-0903\nTEL;VALUE=uri:tel:%2B1-555-010-0904;phone-context=x\n", "4.0"),
     {person("", "", "", {"+1-555-010-0903", "+1-555-010-0904"})}},
    // Escapes that spell bytes which are not UTF-8 are read as ISO-8859-1, like undeclared text.
    {"telURIPercentEscapesThatAreNotUTF8",
     card("TEL;VALUE=uri:tel:+1-555-010-0905%FF\nTEL;VALUE=uri:tel:%C3%A9-555-010-0906\n", "4.0"),
     {person("", "", "", {"+1-555-010-0905\u00FF", "\u00E9-555-010-0906"})}},
    {"emptyValuesDropped", card("N:Blank;Bianca;;;\nTEL:\nEMAIL: \n"), {person("Bianca", "Blank")}},
    {"softLineBreakBeforeEndKeepsTheCard",
     card("N:Soft;Sam;;;\nNOTE;ENCODING=QUOTED-PRINTABLE:dangling=\n", "2.1"),
     {person("Sam", "Soft")}},
    {"endWithTrailingSpaces",
     "BEGIN:VCARD\nN:Space;Stu;;;\nEND:VCARD   \n",
     {person("Stu", "Space")}},
    {"filesJoinedWithTheirByteOrderMarks",
     "\xEF\xBB\xBF" + card("N:One;Una;;;\n") + "\xEF\xBB\xBF" + card("N:Two;Tove;;;\n"),
     {person("Una", "One"), person("Tove", "Two")}},
    {"utf16FileWithByteOrderMark",
     utf16LittleEndian(card("N:Wide;Wanda;;;\n")),
     {person("Wanda", "Wide")}},
    {"propertyNameWithSpaceIsGarbage", card("N:Bad;Bo;;;\nSome Name: value\n"), {}, 1},
    {"endOfAnotherKindInsideCard", card("N:Cal;Cy;;;\nEND:VCALENDAR\n"), {}, 1},
    {"textWithoutCards", "just some notes\nEND:VCARD\nmore\n", {}, 0},
    {"emptyFile", "", {}, 0},
};

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, Parses) {
    const RuleCase& testCase = GetParam();
    const Parsed parsed = parse(testCase.text);
    EXPECT_EQ(parsed.contacts, testCase.expected);
    EXPECT_EQ(parsed.outcome.malformed, testCase.malformed);
}

INSTANTIATE_TEST_SUITE_P(VCardParser, RuleTest, ::testing::ValuesIn(ruleCases),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST(VCardParser, FetchesOnlyTheAskedProperties) {
    const std::string text = readFixture("google-export.vcf");
    const Parsed phonesAndEmails = parse(text, {Property::emailAddresses, Property::phoneNumbers});
    ASSERT_EQ(phonesAndEmails.contacts.size(), 2u);
    EXPECT_EQ(phonesAndEmails.contacts[0],
              person("", "", "", {"+1 555-010-0201", "555 010 0202"},
                     {"mira.quell@example.org", "MQuell@Example.NET"}));

    const Parsed organisations = parse(text, {Property::organizationName});
    ASSERT_EQ(organisations.contacts.size(), 2u);
    EXPECT_EQ(organisations.contacts[0], person("", "", "Quell Works"));
}

} // namespace
} // namespace vuvo
