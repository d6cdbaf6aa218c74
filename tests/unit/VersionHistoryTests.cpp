#include "core/history/VersionHistory.h"
#include "core/support/DirectoryBundle.h"
#include "tests/support/PermissionOverride.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tern {
namespace {

using Release = VersionHistory::Release;
using Change = VersionHistory::Change;

// A release without its ids, which are fresh on every parse.
struct Shape {
    std::string version;
    std::string date;
    std::vector<std::pair<std::string, std::string>> changes; // label, text

    bool operator==(const Shape&) const = default;
};

void PrintTo(const Shape& shape, std::ostream* stream) {
    *stream << "[" << shape.version << "|" << shape.date << "]";
    for (const auto& [label, text] : shape.changes) {
        *stream << " {" << label << ": " << text << "}";
    }
}

std::vector<Shape> shapes(const std::vector<Release>& releases) {
    std::vector<Shape> result;
    for (const Release& release : releases) {
        Shape shape{release.version, release.date, {}};
        for (const Change& change : release.changes) {
            shape.changes.emplace_back(change.label, change.text);
        }
        result.push_back(std::move(shape));
    }
    return result;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    ASSERT_TRUE(file.good()) << path;
}

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<Shape> expected;
};

TEST(VersionHistoryParseTest, FollowsTheChangeLogLayout) {
    const std::vector<ParseCase> cases = {
        {"empty text", "", {}},
        {"only prose", "# Changelog\n\nSome words.\n- a stray bullet\n", {}},
        {"version and date", "## [1.4.0] - 2024-06-02\n", {{"1.4.0", "2024-06-02", {}}}},
        {"bracketed name without date", "## [Unreleased]\n", {{"Unreleased", "", {}}}},
        {"padding inside the heading",
         "## [  2.0.1 ]   -   2025-01-31   \n",
         {{"2.0.1", "2025-01-31", {}}}},
        {"no closing bracket: all of the rest", "## [1.0 beta\n", {{"1.0 beta", "", {}}}},
        {"dash without a space is no date", "## [1.0]-2024-01-01\n", {{"1.0", "", {}}}},
        {"date after the first dash and space anywhere in the rest",
         "## [1.0 - rc] - 2024\n",
         {{"1.0 - rc", "rc] - 2024", {}}}},
        {"text after the bracket that is no date", "## [3.0] (yanked)\n", {{"3.0", "", {}}}},
        {"heading without the bracket is skipped", "## 1.0\n### Added\n- x\n", {}},
        {"added with two bullets",
         "## [1.0]\n### Added\n- first\n- second\n",
         {{"1.0", "", {{"New", "first"}, {"New", "second"}}}}},
        {"label table",
         "## [1.0]\n### Improved\n- a\n### Fixed\n- b\n### Added\n- c\n",
         {{"1.0", "", {{"Better", "a"}, {"Fix", "b"}, {"New", "c"}}}}},
        {"labels outside the table stay as written, case and all",
         "## [1.0]\n### Security\n- a\n### added\n- b\n###   Removed  \n- c\n",
         {{"1.0", "", {{"Security", "a"}, {"added", "b"}, {"Removed", "c"}}}}},
        {"continuation joins with one space after trimming",
         "## [1.0]\n### Fixed\n- a long\n    wrapped line\n\t\tand more  \n",
         {{"1.0", "", {{"Fix", "a long wrapped line and more"}}}}},
        {"continuation belongs to the last change only",
         "## [1.0]\n### Added\n- one\n- two\ncontinued\n",
         {{"1.0", "", {{"New", "one"}, {"New", "two continued"}}}}},
        {"two release headings in a row",
         "## [2.0]\n## [1.0] - 2023-01-01\n### Added\n- a\n",
         {{"2.0", "", {}}, {"1.0", "2023-01-01", {{"New", "a"}}}}},
        {"bullet before any section heading is dropped",
         "## [1.0]\n- dropped\n### Added\n- kept\n",
         {{"1.0", "", {{"New", "kept"}}}}},
        {"a new release forgets the previous section",
         "## [2.0]\n### Added\n- a\n## [1.0]\n- dropped\nalso dropped\n",
         {{"2.0", "", {{"New", "a"}}}, {"1.0", "", {}}}},
        {"section before the first release is forgotten",
         "### Added\n- before\n## [1.0]\n- dropped\n",
         {{"1.0", "", {}}}},
        {"plain line before any bullet is skipped",
         "## [1.0]\n### Added\nintroduction\n- a\n",
         {{"1.0", "", {{"New", "a"}}}}},
        {"continuation after a later heading keeps the change's label",
         "## [1.0]\n### Added\n- a\n### Fixed\nmore\n- b\n",
         {{"1.0", "", {{"New", "a more"}, {"Fix", "b"}}}}},
        {"blank lines and other headings are skipped, not appended",
         "## [1.0]\n### Added\n- a\n\n#### Detail\n# Title\n##[2.0]\n###Fixed\n- b\n",
         {{"1.0", "", {{"New", "a"}, {"New", "b"}}}}},
        {"bullet text is not trimmed after its marker",
         "## [1.0]\n### Added\n-   indented text  \n",
         {{"1.0", "", {{"New", "  indented text"}}}}},
        {"indented bullets and headings count",
         "  ## [1.0]\n\t### Added\n   - a\n",
         {{"1.0", "", {{"New", "a"}}}}},
        {"a dash without a space continues the change",
         "## [1.0]\n### Added\n- a\n-b\n-\n",
         {{"1.0", "", {{"New", "a -b -"}}}}},
        {"other list markers continue the change",
         "## [1.0]\n### Added\n- a\n* b\n",
         {{"1.0", "", {{"New", "a * b"}}}}},
        {"CR LF like LF",
         "## [1.0] - 2024-01-01\r\n\r\n### Added\r\n- a\r\n  b\r\n",
         {{"1.0", "2024-01-01", {{"New", "a b"}}}}},
        {"CR alone ends a line", "## [1.0]\r### Fixed\r- a\rb", {{"1.0", "", {{"Fix", "a b"}}}}},
        {"other line breaks end lines",
         "## [1.0]\v### Fixed\f- a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9- d",
         {{"1.0", "", {{"Fix", "a b c"}, {"Fix", "d"}}}}},
        {"space separators are trimmed",
         "\xc2\xa0## [\xe2\x80\x83"
         "1.0\xe3\x80\x80] - 2024\xe2\x80\xaf\n### Added\xc2\xa0\n- a\n",
         {{"1.0", "2024", {{"New", "a"}}}}},
        {"other Unicode stays",
         "## [1.0 \xce\xb2]\n### Added\n- caf\xc3\xa9 \xe2\x9c\x93\n",
         {{"1.0 \xce\xb2", "", {{"New", "caf\xc3\xa9 \xe2\x9c\x93"}}}}},
        {"no line break at the end",
         "## [1.0]\n### Added\n- last",
         {{"1.0", "", {{"New", "last"}}}}},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(shapes(VersionHistory::parse(c.text)), c.expected) << c.name;
    }
}

TEST(VersionHistoryParseTest, GivesEveryReleaseAndChangeAFreshId) {
    const std::string text = "## [2.0]\n### Added\n- a\n- b\n  more\n## [1.0]\n### Fixed\n- c\n";
    const auto first = VersionHistory::parse(text);
    const auto second = VersionHistory::parse(text);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(shapes(first), shapes(second));
    EXPECT_NE(first, second);

    std::set<std::string> ids;
    std::size_t count = 0;
    for (const auto* releases : {&first, &second}) {
        for (const Release& release : *releases) {
            ids.insert(release.id);
            ++count;
            for (const Change& change : release.changes) {
                ids.insert(change.id);
                ++count;
            }
        }
    }
    EXPECT_EQ(ids.size(), count);
    for (const std::string& id : ids) {
        EXPECT_EQ(id.size(), 36U) << id;
    }
}

TEST(VersionHistoryValueTest, ComparesAndHashesOverEveryField) {
    const Change change{"id-c", "New", "text"};
    const Release release{"id-r", "1.0", "2024-01-01", {change}};
    EXPECT_EQ(Release(release), release);
    EXPECT_EQ(std::hash<Release>()(Release(release)), std::hash<Release>()(release));

    std::vector<Release> variants(5, release);
    variants[0].id = "id-other";
    variants[1].version = "1.1";
    variants[2].date = "";
    variants[3].changes[0].text = "other text";
    variants[4].changes.clear();
    std::unordered_set<Release> set{release};
    for (const Release& variant : variants) {
        EXPECT_NE(variant, release);
        set.insert(variant);
    }
    set.insert(release);
    EXPECT_EQ(set.size(), variants.size() + 1);

    std::vector<Change> changes(3, change);
    changes[0].id = "id-other";
    changes[1].label = "Fix";
    changes[2].text = "";
    for (const Change& variant : changes) {
        EXPECT_NE(variant, change);
    }
}

TEST(DirectoryBundleTest, ReadsNameDotExtensionAsBytes) {
    const testing::TemporaryDirectory folder;
    const std::string bytes("line\r\n\0binary\xff", 14);
    writeFile(folder / "Notes.txt", bytes);
    writeFile(folder / "Notes", "no extension");
    writeFile(folder / "Empty.md", "");
    std::filesystem::create_directory(folder / "Folder.md");

    const DirectoryBundle bundle(folder.path());
    EXPECT_EQ(bundle.resource("Notes", "txt"), bytes);
    EXPECT_EQ(bundle.resource("Notes", ""), "no extension");
    EXPECT_EQ(bundle.resource("Empty", "md"), "");
    EXPECT_EQ(bundle.resource("Notes", "md"), std::nullopt);
    EXPECT_EQ(bundle.resource("notes", "txt"), std::nullopt);
    EXPECT_EQ(bundle.resource("Folder", "md"), std::nullopt);
    EXPECT_EQ(DirectoryBundle(folder / "missing").resource("Notes", "txt"), std::nullopt);
}

TEST(VersionHistoryLoadTest, ReadsTheChangeLogOfTheBundle) {
    const testing::TemporaryDirectory folder;
    writeFile(folder / "CHANGELOG.md", "# Changelog\n\n## [1.1] - 2024-02-01\n### Fixed\n- a\n\n"
                                       "## [1.0] - 2024-01-01\n### Added\n- b\n");
    writeFile(folder / "CHANGELOG.txt", "## [9.9]\n");
    const auto history = VersionHistory::load(DirectoryBundle(folder.path()));
    const std::vector<Shape> expected = {{"1.1", "2024-02-01", {{"Fix", "a"}}},
                                         {"1.0", "2024-01-01", {{"New", "b"}}}};
    EXPECT_EQ(shapes(history.releases), expected);
}

TEST(VersionHistoryLoadTest, IsEmptyWithoutAReadableUTF8ChangeLog) {
    struct Case {
        const char* name;
        std::optional<std::string> contents; // none: no file
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"empty file", ""},
        {"invalid byte", "## [1.0]\n### Added\n- caf\xe9\n"},
        {"truncated sequence", "## [1.0]\n### Added\n- a\xe2\x9c"},
        {"encoded surrogate", "## [1.0]\n### Added\n- \xed\xa0\x80\n"},
        {"overlong form", "## [1.0]\n### Added\n- \xc0\xaf\n"},
    };
    for (const Case& c : cases) {
        const testing::TemporaryDirectory folder;
        if (c.contents) {
            writeFile(folder / "CHANGELOG.md", *c.contents);
        }
        EXPECT_TRUE(VersionHistory::load(DirectoryBundle(folder.path())).releases.empty())
            << c.name;
    }
}

TEST(VersionHistoryLoadTest, IsEmptyWhenTheChangeLogCannotBeRead) {
    const testing::TemporaryDirectory folder;
    const auto path = folder / "CHANGELOG.md";
    writeFile(path, "## [1.0]\n");
    std::filesystem::permissions(path, std::filesystem::perms::none);
    testing::runWithoutPermissionOverride([&] {
        EXPECT_TRUE(VersionHistory::load(DirectoryBundle(folder.path())).releases.empty());
    });

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_TRUE(VersionHistory::load(DirectoryBundle(folder.path())).releases.empty());
}

// The change log of this project is what the application ships.
TEST(VersionHistoryLoadTest, ParsesTheProjectChangeLog) {
    const char* sourceDir = std::getenv("TERN_SOURCE_DIR");
    ASSERT_NE(sourceDir, nullptr) << "TERN_SOURCE_DIR is not set";
    const std::filesystem::path directory(sourceDir);

    // The version in the first release heading, found here without the parser.
    std::ifstream file(directory / "CHANGELOG.md");
    ASSERT_TRUE(file.is_open());
    std::string topVersion;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("## [", 0) == 0) {
            topVersion = line.substr(4, line.find(']') - 4);
            break;
        }
    }
    ASSERT_FALSE(topVersion.empty());

    const auto history = VersionHistory::load(DirectoryBundle(directory));
    ASSERT_FALSE(history.releases.empty());
    EXPECT_EQ(history.releases.front().version, topVersion);
    EXPECT_FALSE(history.releases.front().changes.empty());
    for (const Release& release : history.releases) {
        EXPECT_FALSE(release.version.empty());
        for (const Change& change : release.changes) {
            EXPECT_FALSE(change.label.empty());
            EXPECT_FALSE(change.text.empty());
        }
    }
}

} // namespace
} // namespace tern
