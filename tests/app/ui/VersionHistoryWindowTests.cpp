#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/config/ConfigurationTesting.h"
#include "VuvoVuvad/ui/TextColors.h"
#include "VuvoVuvad/ui/history/Badge.h"
#include "VuvoVuvad/ui/history/VersionHistoryWindow.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <string>
#include <vector>

namespace vuvo {
namespace {

// What one release section of the window shows.
struct Shown {
    QString version;
    QString date; // empty: no date label
    bool installed = false;
    bool maintenance = false;
    std::vector<std::pair<QString, QString>> changes; // badge text, change text

    bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& shown, std::ostream* out) {
    *out << shown.version.toStdString() << " [" << shown.date.toStdString() << "]"
         << (shown.installed ? " installed" : "") << (shown.maintenance ? " maintenance" : "");
    for (const auto& [badge, text] : shown.changes) {
        *out << " {" << badge.toStdString() << ": " << text.toStdString() << "}";
    }
}

std::vector<Shown> sections(const QWidget& window) {
    std::vector<Shown> result;
    for (const QWidget* section :
         window.findChildren<QWidget*>(QStringLiteral("release"), Qt::FindChildrenRecursively)) {
        Shown shown;
        shown.version = section->findChild<QLabel*>(QStringLiteral("releaseVersion"))->text();
        if (const auto* date = section->findChild<QLabel*>(QStringLiteral("releaseDate"))) {
            shown.date = date->text();
        }
        shown.installed = section->findChild<Badge*>(QStringLiteral("installed")) != nullptr;
        shown.maintenance = section->findChild<QLabel*>(QStringLiteral("maintenance")) != nullptr;
        for (const QWidget* row : section->findChildren<QWidget*>(QStringLiteral("change"))) {
            shown.changes.emplace_back(
                row->findChild<Badge*>(QStringLiteral("label"))->text(),
                row->findChild<QLabel*>(QStringLiteral("changeText"))->text());
        }
        result.push_back(std::move(shown));
    }
    return result;
}

class VersionHistoryWindowTest : public ::testing::Test {
protected:
    Configuration::InfoDictionaryOverride m_configuration{
        InfoDictionary{{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.4.0")},
                       {QStringLiteral("CFBundleVersion"), QStringLiteral("77")},
                       {QStringLiteral("CFBundleDisplayName"), QStringLiteral("Vuvo Test")}}};
};

TEST_F(VersionHistoryWindowTest, ShowsEachReleaseOfTheChangeLog) {
    struct Case {
        const char* name;
        std::string log;
        std::vector<Shown> expected;
    };
    const std::vector<Case> cases = {
        {"a release with a date, the running one",
         "## [1.4.0] - 2024-06-02\n### Added\n- one\n",
         {{QStringLiteral("1.4.0"),
           QStringLiteral("2024-06-02"),
           true,
           false,
           {{QStringLiteral("NEW"), QStringLiteral("one")}}}}},
        {"a bracketed name only",
         "## [Unreleased]\n### Fixed\n- a fix\n",
         {{QStringLiteral("Unreleased"),
           QString(),
           false,
           false,
           {{QStringLiteral("FIX"), QStringLiteral("a fix")}}}}},
        {"two bullets under Added",
         "## [1.0.0] - 2024-01-01\n### Added\n- first\n- second\n",
         {{QStringLiteral("1.0.0"),
           QStringLiteral("2024-01-01"),
           false,
           false,
           {{QStringLiteral("NEW"), QStringLiteral("first")},
            {QStringLiteral("NEW"), QStringLiteral("second")}}}}},
        {"a continuation line",
         "## [1.0.0]\n### Improved\n- the bullet\n    goes on here\n",
         {{QStringLiteral("1.0.0"),
           QString(),
           false,
           false,
           {{QStringLiteral("BETTER"), QStringLiteral("the bullet goes on here")}}}}},
        {"two release headings in a row",
         "## [1.1.0]\n## [1.0.0]\n### Added\n- x\n",
         {{QStringLiteral("1.1.0"), QString(), false, true, {}},
          {QStringLiteral("1.0.0"),
           QString(),
           false,
           false,
           {{QStringLiteral("NEW"), QStringLiteral("x")}}}}},
        {"a label outside the table",
         "## [1.0.0]\n### Security\n- safer\n",
         {{QStringLiteral("1.0.0"),
           QString(),
           false,
           false,
           {{QStringLiteral("SECURITY"), QStringLiteral("safer")}}}}},
        {"a bullet before any section heading",
         "## [1.0.0]\n- dropped\n",
         {{QStringLiteral("1.0.0"), QString(), false, true, {}}}},
        {"CR LF line ends",
         "## [1.4.0] - 2024-06-02\r\n### Added\r\n- one\r\n  more\r\n",
         {{QStringLiteral("1.4.0"),
           QStringLiteral("2024-06-02"),
           true,
           false,
           {{QStringLiteral("NEW"), QStringLiteral("one more")}}}}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        tern::VersionHistory history;
        history.releases = tern::VersionHistory::parse(testCase.log);
        const VersionHistoryWindow window(std::move(history));
        EXPECT_EQ(sections(window), testCase.expected);
        EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("emptyText")), nullptr);
    }
}

TEST_F(VersionHistoryWindowTest, LabelBadgesAreColouredByLabelAndAllAsWide) {
    struct Case {
        const char* heading;
        QString badge;
        TextColors::Tone tone;
    };
    const std::vector<Case> cases = {
        {"Added", QStringLiteral("NEW"), TextColors::Tone::green},
        {"Improved", QStringLiteral("BETTER"), TextColors::Tone::blue},
        {"Fixed", QStringLiteral("FIX"), TextColors::Tone::orange},
        {"Removed", QStringLiteral("REMOVED"), TextColors::Tone::orange},
        {"added", QStringLiteral("ADDED"), TextColors::Tone::orange},
    };
    std::string log = "## [2.0.0]\n";
    for (const Case& testCase : cases) {
        log += std::string("### ") + testCase.heading + "\n- change\n";
    }
    tern::VersionHistory history;
    history.releases = tern::VersionHistory::parse(log);
    VersionHistoryWindow window(std::move(history));
    window.show();
    const QList<Badge*> badges = window.findChildren<Badge*>(QStringLiteral("label"));
    ASSERT_EQ(badges.size(), static_cast<qsizetype>(cases.size()));
    for (qsizetype index = 0; index < badges.size(); ++index) {
        SCOPED_TRACE(cases[static_cast<std::size_t>(index)].heading);
        const Badge& badge = *badges[index];
        EXPECT_EQ(badge.text(), cases[static_cast<std::size_t>(index)].badge);
        const QColor tint =
            TextColors::color(cases[static_cast<std::size_t>(index)].tone, window.palette());
        EXPECT_EQ(badge.look().text, tint);
        EXPECT_EQ(badge.look().background.rgb(), tint.rgb());
        EXPECT_NEAR(badge.look().background.alphaF(), 0.14, 0.01);
        EXPECT_GE(badge.width(), 46);
        EXPECT_EQ(badge.width(), badges.front()->width()) << "the change texts do not line up";
        EXPECT_GE(badge.width(), badge.fontMetrics().horizontalAdvance(badge.text()));
    }
}

TEST_F(VersionHistoryWindowTest, TheHeaderShowsTheNameVersionBuildAndSourceRevision) {
    const VersionHistoryWindow window(tern::VersionHistory{});
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("name"))->text(),
              QStringLiteral("Vuvo Test"));
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("version"))->text(),
              QStringLiteral("Version 1.4.0 (77)"));
    const auto* revision = window.findChild<QLabel*>(QStringLiteral("sourceRevision"));
    EXPECT_EQ(revision->text(), Configuration::sourceRevision());
    EXPECT_TRUE(revision->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(VersionHistoryWindowTest, AnEmptyHistorySaysSo) {
    const VersionHistoryWindow window(tern::VersionHistory{});
    EXPECT_TRUE(sections(window).empty());
    const auto* text = window.findChild<QLabel*>(QStringLiteral("emptyText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("No version history in this build."));
}

} // namespace
} // namespace vuvo
