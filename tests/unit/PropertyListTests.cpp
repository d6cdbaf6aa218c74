#include "core/sources/BackupPropertyLists.h"
#include "core/sources/PropertyList.h"
#include "core/sources/PropertyListError.h"
#include "core/sources/PropertyListShape.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tern {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

ByteView bytesOf(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The reason a list was refused, or nothing when it was read.
std::optional<std::string> refusal(const std::string& bytes) {
    try {
        PropertyList::fromBytes(bytesOf(bytes));
    } catch (const PropertyListError& error) {
        return error.reason();
    }
    return std::nullopt;
}

std::string binaryOf(plist_t root) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::string out(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return out;
}

std::string nestedArrays(int depth) {
    plist_t root = plist_new_array();
    plist_t inner = root;
    for (int i = 1; i < depth; ++i) {
        plist_t next = plist_new_array();
        plist_array_append_item(inner, next);
        inner = next;
    }
    return binaryOf(root);
}

std::string nestedXML(int depth, const std::string& leaf = "") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                      "\"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist "
                      "version=\"1.0\">";
    for (int i = 0; i < depth; ++i) {
        xml += "<array>";
    }
    xml += leaf;
    for (int i = 0; i < depth; ++i) {
        xml += "</array>";
    }
    return xml + "</plist>\n";
}

// Writes a binary list by hand: header, objects, offset table (1-byte offsets), trailer with
// 1-byte references.
std::string handMadeBinary(const std::vector<std::vector<std::uint8_t>>& objects,
                           std::uint8_t root = 0) {
    std::string bytes = "bplist00";
    std::vector<std::uint8_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(static_cast<std::uint8_t>(bytes.size()));
        bytes.append(object.begin(), object.end());
    }
    const auto tableOffset = static_cast<std::uint8_t>(bytes.size());
    bytes.append(offsets.begin(), offsets.end());
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = static_cast<char>(objects.size());
    trailer[23] = static_cast<char>(root);
    trailer[31] = static_cast<char>(tableOffset);
    return bytes + trailer;
}

TEST(PropertyListShape, AcceptsNestingUpToTheLimitAndRefusesOneLevelMore) {
    // An array holding an array ... holding a string: the string is the last level.
    EXPECT_EQ(refusal(nestedXML(31, "<string>x</string>")), std::nullopt);
    EXPECT_EQ(refusal(nestedXML(32, "<string>x</string>")), "is nested more than 32 levels deep");
    // An empty element is a level as well.
    EXPECT_EQ(refusal(nestedXML(31, "<true/>")), std::nullopt);
    EXPECT_EQ(refusal(nestedXML(32, "<true/>")), "is nested more than 32 levels deep");
    EXPECT_EQ(refusal(nestedArrays(32)), std::nullopt);
    EXPECT_EQ(refusal(nestedArrays(33)), "is nested more than 32 levels deep");
}

TEST(PropertyListShape, RefusesNestingThatWouldRunTheParserOutOfStack) {
    // Under a mebibyte each, and deep enough to crash the library's recursive parse and free.
    std::string xml = "<plist>";
    for (int i = 0; i < 120000; ++i) {
        xml += "<array>";
    }
    ASSERT_LT(xml.size(), std::size_t{1} << 20);
    EXPECT_EQ(refusal(xml), "is nested more than 32 levels deep");

    // 100 000 arrays, each holding the next: a marker, a 4-byte reference and a 4-byte offset.
    std::string bytes = "bplist00";
    constexpr std::uint32_t count = 100000;
    const auto bigEndian = [&bytes](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes += static_cast<char>((value >> shift) & 0xFFU);
        }
    };
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < count; ++i) {
        offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
        if (i + 1 < count) {
            bytes += static_cast<char>(0xA1);
            bigEndian(i + 1);
        } else {
            bytes += static_cast<char>(0xA0);
        }
    }
    const auto tableOffset = static_cast<std::uint32_t>(bytes.size());
    for (const std::uint32_t offset : offsets) {
        bigEndian(offset);
    }
    ASSERT_LT(bytes.size(), std::size_t{1} << 20);
    std::string trailer(32, '\0');
    trailer[6] = 4;
    trailer[7] = 4;
    for (int i = 0; i < 4; ++i) {
        trailer[12 + i] = static_cast<char>((count >> (24 - 8 * i)) & 0xFFU);
        trailer[28 + i] = static_cast<char>((tableOffset >> (24 - 8 * i)) & 0xFFU);
    }
    EXPECT_EQ(refusal(bytes + trailer), "is nested more than 32 levels deep");
}

TEST(PropertyListShape, RefusesBinaryListsThatExpandOrLoop) {
    // Each array holds the next one twice: 30 levels expand to a billion nodes.
    std::vector<std::vector<std::uint8_t>> sharing;
    for (std::uint8_t i = 0; i < 30; ++i) {
        sharing.push_back(
            {0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    }
    sharing.push_back({0x08}); // false
    EXPECT_EQ(refusal(handMadeBinary(sharing)),
              "expands to more values than a backup's property list holds");

    // A list that holds itself is nested without end.
    EXPECT_EQ(refusal(handMadeBinary({{0xA1, 0x00}})), "is nested more than 32 levels deep");
    EXPECT_EQ(refusal(handMadeBinary({{0xA1, 0x01}, {0xA1, 0x00}})),
              "is nested more than 32 levels deep");
    const std::string malformed = "is not a well-formed binary property list";
    // A reference past the last object; references that run past the object area.
    EXPECT_EQ(refusal(handMadeBinary({{0xA1, 0x07}})), malformed);
    EXPECT_EQ(refusal(handMadeBinary({{0xAF, 0x10, 0xFF}})), malformed);
    // Well-formed, but the library takes no array for a dictionary key.
    EXPECT_EQ(refusal(handMadeBinary({{0xD1, 0x01, 0x02}, {0xA0}, {0x09}})),
              "is not a property list");
    // A shared leaf (one key string for many dictionaries) is what real lists do: accepted.
    EXPECT_EQ(refusal(handMadeBinary(
                  {{0xA3, 0x01, 0x01, 0x01}, {0xD1, 0x02, 0x03}, {0x51, 'k'}, {0x09}})),
              std::nullopt);
}

TEST(PropertyListShape, RefusesDamagedBinaryTrailers) {
    std::string good = nestedArrays(2);
    ASSERT_EQ(refusal(good), std::nullopt);
    const std::string malformed = "is not a well-formed binary property list";
    std::string badWidth = good;
    badWidth[badWidth.size() - 32 + 6] = 0;
    EXPECT_EQ(refusal(badWidth), malformed);
    std::string badRoot = good;
    badRoot[badRoot.size() - 32 + 23] = 9;
    EXPECT_EQ(refusal(badRoot), malformed);
    EXPECT_EQ(refusal("bplist00"), malformed);
}

struct XMLCase {
    const char* name;
    std::string xml;
    std::optional<std::string> reason;
};

void PrintTo(const XMLCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class XMLShapeTest : public ::testing::TestWithParam<XMLCase> {};

TEST_P(XMLShapeTest, FollowsTheDocumentAsTheParserWould) {
    EXPECT_EQ(refusal(GetParam().xml), GetParam().reason);
}

const std::string markup = "holds XML markup that property lists do not use";

INSTANTIATE_TEST_SUITE_P(
    PropertyListShape, XMLShapeTest,
    ::testing::Values(
        XMLCase{"plainDictionary",
                "<plist version=\"1.0\"><dict><key>a</key><true/><key>b</key>"
                "<string>x &lt; y</string></dict></plist>",
                std::nullopt},
        XMLCase{"commentWithoutMarkup", "<plist><!-- a note --><dict/></plist>", std::nullopt},
        // "<!-->" is no comment: a reader looking for "-->" would skip what follows.
        XMLCase{"commentThatEndsWhereItStarts", "<plist><array><!--></array>--></array></plist>",
                markup},
        XMLCase{"commentHidingTags", "<plist><!-- <array> --></plist>", markup},
        XMLCase{"cdataHidingTags", "<plist><string><![CDATA[<array>]]></string></plist>", markup},
        XMLCase{"doctypeWithInternalSubset",
                "<!DOCTYPE plist [<!ENTITY a \"b\">]><plist><dict/></plist>", markup},
        XMLCase{"quotedGreaterThan", "<plist><array x=\"/>\"></array></plist>", markup},
        XMLCase{"mismatchedClosingTag", "<plist><array><string>x</array></string></plist>",
                "is not well-formed XML (a closing tag does not match)"},
        XMLCase{"closingBeforeOpening", "</array><plist/>",
                "is not well-formed XML (a closing tag does not match)"},
        XMLCase{"unterminatedTag", "<plist><array", "is not well-formed XML (a tag does not end)"},
        XMLCase{"notXMLAtAll", "{\"json\": true}", "is not a property list"},
        XMLCase{"empty", "", "is not a property list"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PropertyList, ReadsValuesOfBothForms) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "Name", plist_new_string("caf\xC3\xA9"));
    plist_dict_set_item(root, "Flag", plist_new_bool(1));
    plist_dict_set_item(root, "When", plist_new_date(700000000, 0));
    plist_t inner = plist_new_dict();
    plist_dict_set_item(inner, "DeviceName", plist_new_string("Phone"));
    plist_dict_set_item(root, "Lockdown", inner);
    char* xml = nullptr;
    std::uint32_t xmlLength = 0;
    plist_to_xml(root, &xml, &xmlLength);
    const std::string xmlText(xml, xmlLength);
    plist_to_xml_free(xml);
    const std::string binary = binaryOf(root);

    for (const std::string& bytes : {xmlText, binary}) {
        const PropertyList list = PropertyList::fromBytes(bytesOf(bytes));
        const auto value = list.root();
        EXPECT_TRUE(value.isDictionary());
        EXPECT_EQ(value.member("Name").string(), "caf\xC3\xA9");
        EXPECT_EQ(value.member("Flag").boolean(), true);
        EXPECT_EQ(value.member("When").date(), Date(std::chrono::seconds(978307200 + 700000000)));
        EXPECT_EQ(value.member("Lockdown").member("DeviceName").string(), "Phone");
        // Asking a value for what it is not gives nothing.
        EXPECT_EQ(value.member("Name").boolean(), std::nullopt);
        EXPECT_EQ(value.member("Flag").member("x").string(), std::nullopt);
        EXPECT_FALSE(value.member("Absent").exists());
    }
}

TEST(PropertyList, ReadsAFileOnlyUpToItsLimit) {
    TemporaryDirectory dir;
    const std::string xml = nestedXML(1, "<string>" + std::string(1000, 'x') + "</string>");
    std::ofstream(dir / "list.plist") << xml;
    EXPECT_NO_THROW(PropertyList::read(dir / "list.plist", xml.size()));
    try {
        PropertyList::read(dir / "list.plist", xml.size() - 1);
        FAIL() << "read a list larger than its limit";
    } catch (const PropertyListError& error) {
        EXPECT_EQ(error.reason(), "is larger than " + std::to_string(xml.size() - 1) + " bytes");
        EXPECT_EQ(error.description(), "The property list " + error.reason() + ".");
    }
    try {
        PropertyList::read(dir / "absent.plist");
        FAIL() << "read a missing list";
    } catch (const PropertyListError& error) {
        EXPECT_EQ(error.reason(), "cannot be opened (No such file or directory)");
    }
}

TEST(BackupPropertyLists, ReadTheKeysOfStatusManifestAndInfo) {
    plist_t status = plist_new_dict();
    plist_dict_set_item(status, "SnapshotState", plist_new_string("finished"));
    plist_dict_set_item(status, "Date", plist_new_date(700000000, 0));
    const auto readStatus =
        BackupPropertyLists::readStatus(PropertyList::fromBytes(bytesOf(binaryOf(status))));
    EXPECT_TRUE(readStatus.finished);
    EXPECT_EQ(readStatus.date, Date(std::chrono::seconds(978307200 + 700000000)));

    plist_t uploading = plist_new_dict();
    plist_dict_set_item(uploading, "SnapshotState", plist_new_string("uploading"));
    EXPECT_FALSE(
        BackupPropertyLists::readStatus(PropertyList::fromBytes(bytesOf(binaryOf(uploading))))
            .finished);

    plist_t manifest = plist_new_dict();
    plist_t lockdown = plist_new_dict();
    plist_dict_set_item(lockdown, "DeviceName", plist_new_string("Phone"));
    plist_dict_set_item(manifest, "Lockdown", lockdown);
    const auto readManifest =
        BackupPropertyLists::readManifest(PropertyList::fromBytes(bytesOf(binaryOf(manifest))));
    EXPECT_FALSE(readManifest.encrypted);
    EXPECT_EQ(readManifest.deviceName, "Phone");

    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "Device Name", plist_new_string(""));
    plist_dict_set_item(info, "Display Name", plist_new_string("Shown"));
    const auto readInfo =
        BackupPropertyLists::readInfo(PropertyList::fromBytes(bytesOf(binaryOf(info))));
    EXPECT_EQ(readInfo.deviceName, "Shown");
    EXPECT_EQ(readInfo.lastBackup, std::nullopt);

    const PropertyList array = PropertyList::fromBytes(bytesOf(nestedArrays(1)));
    for (const auto& reader :
         std::vector<std::function<void()>>{[&] { BackupPropertyLists::readStatus(array); },
                                            [&] { BackupPropertyLists::readManifest(array); },
                                            [&] { BackupPropertyLists::readInfo(array); }}) {
        try {
            reader();
            FAIL() << "read an array as a dictionary";
        } catch (const PropertyListError& error) {
            EXPECT_EQ(error.reason(), "is not a dictionary");
        }
    }
}

} // namespace
} // namespace tern
