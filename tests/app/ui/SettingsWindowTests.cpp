#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/platform/linux/AutostartLoginItem.h"
#include "VuvoVuvad/ui/TextColors.h"
#include "VuvoVuvad/ui/UserInterface.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/settings/SettingsWindow.h"
#include "VuvoVuvad/update/UpdaterService.h"
#include "core/messages/CollectionPreferences.h"
#include "tests/app/app/AppModelFixture.h"
#include "tests/app/support/BackendTesting.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QThreadPool>

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;

// The real XDG autostart entry in a folder of the test, with the calls it received.
class CountingAutostartItem final : public LoginItem {
public:
    explicit CountingAutostartItem(const QString& directory)
        : m_entry(QStringLiteral("/usr/bin/vuvovuvad"), directory) {}

    bool registerLoginItem() override {
        m_calls.emplace_back("register");
        return m_entry.registerLoginItem();
    }
    bool unregisterLoginItem() override {
        m_calls.emplace_back("unregister");
        return m_entry.unregisterLoginItem();
    }
    bool isRegistered() const override { return m_entry.isRegistered(); }

    const std::vector<std::string>& calls() const noexcept { return m_calls; }
    QString entryPath() const { return m_entry.entryPath(); }

private:
    AutostartLoginItem m_entry;
    std::vector<std::string> m_calls;
};

template <typename Widget>
Widget& child(QWidget& window, const char* name) {
    auto* found = window.findChild<Widget*>(QString::fromLatin1(name));
    if (!found) {
        throw std::runtime_error(std::string("no widget named ") + name);
    }
    return *found;
}

class SettingsWindowTest : public AppModelTest {
protected:
    void TearDown() override {
        m_window.reset();
        m_director.reset();
        // A read of the activity log still on the thread pool reads the rig's log store.
        QThreadPool::globalInstance()->waitForDone();
        AppModelTest::TearDown();
    }

    // Builds the window afresh over the running model, as opening it again does.
    SettingsWindow& openWindow() {
        m_window.reset();
        if (!m_director) {
            m_director = std::make_unique<WindowDirector>(
                QString::fromStdString((m_directory / "windows.conf").string()));
        }
        m_window = std::make_unique<SettingsWindow>(model(), *m_director);
        m_window->show();
        processEvents();
        return *m_window;
    }

    std::unique_ptr<WindowDirector> m_director;
    std::unique_ptr<SettingsWindow> m_window;
};

TEST_F(SettingsWindowTest, StartAtLoginRegistersOnceEachWayAndTheWindowShowsTheStoredChoice) {
    struct Case {
        const char* name;
        std::vector<bool> clicksTo; // the box's state after each click
        std::vector<std::string> calls;
        bool entryExists;
    };
    const std::vector<Case> cases = {
        {"on", {true}, {"register"}, true},
        {"on, then off", {true, false}, {"register", "unregister"}, false},
        {"on, off, on", {true, false, true}, {"register", "unregister", "register"}, true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const QString autostart = QString::fromStdString(
            (m_directory / ("autostart-" + std::string(testCase.name))).string());
        CountingAutostartItem item(autostart);
        start({.loginItem = &item});
        QCheckBox& box = child<QCheckBox>(openWindow(), "startAtLogin");
        EXPECT_FALSE(box.isChecked());
        for (const bool state : testCase.clicksTo) {
            box.click();
            EXPECT_EQ(box.isChecked(), state);
            EXPECT_EQ(QFileInfo::exists(item.entryPath()), state);
        }
        EXPECT_EQ(item.calls(), testCase.calls);
        EXPECT_EQ(QFileInfo::exists(item.entryPath()), testCase.entryExists);
        const bool last = testCase.clicksTo.back();
        // The stored choice: in the file, and in the window built again.
        rig().settings.flush();
        EXPECT_EQ(SettingsStore(rig().settings.fileName()).boolean(AppModel::startAtLoginKey),
                  last);
        EXPECT_EQ(child<QCheckBox>(openWindow(), "startAtLogin").isChecked(), last);
        EXPECT_EQ(item.calls(), testCase.calls) << "rebuilding the window registered again";
        m_window.reset();
        stop();
    }
}

TEST_F(SettingsWindowTest, TheUpdateButtonFollowsTheUpdatersState) {
    struct Case {
        const char* name;
        bool controller;
        bool awaiting;
        QString button;
        bool enabled;
        bool errorShown;
    };
    const std::vector<Case> cases = {
        {"nothing waiting", true, false, QStringLiteral("Check for updates…"), true, false},
        {"an update waiting", true, true, QStringLiteral("Install available update…"), true, false},
        {"no controller", false, false, QStringLiteral("Check for updates…"), false, true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        {
            // Without the feed the updater starts no controller; it decides when it is made.
            std::optional<Configuration::InfoDictionaryOverride> noFeed;
            if (!testCase.controller) {
                noFeed.emplace(InfoDictionary{
                    {QStringLiteral("FIREBASE_API_KEY"), QStringLiteral("test-api-key")}});
            }
            start();
        }
        SettingsWindow& window = openWindow();
        QPushButton& button = child<QPushButton>(window, "checkForUpdates");
        EXPECT_EQ(button.text(), QStringLiteral("Check for updates…"));
        if (testCase.awaiting) {
            model().updater().willHandleShowingUpdate(false);
            processEvents();
        }
        EXPECT_EQ(button.text(), testCase.button);
        EXPECT_EQ(button.isEnabled(), testCase.enabled);
        QCheckBox& automatic = child<QCheckBox>(window, "automaticChecks");
        EXPECT_EQ(automatic.isEnabled(), testCase.controller);
        EXPECT_EQ(automatic.isChecked(), testCase.controller);
        QLabel& error = child<QLabel>(window, "configurationError");
        EXPECT_EQ(error.isVisible(), testCase.errorShown);
        if (testCase.errorShown) {
            EXPECT_EQ(error.text(), model().updater().configurationError().value_or(QString()));
            EXPECT_EQ(error.palette().color(QPalette::WindowText),
                      TextColors::color(TextColors::Tone::orange, window.palette()));
        }
        if (testCase.controller) {
            EXPECT_FALSE(model().updater().lastCheck());
            button.click();
            EXPECT_TRUE(model().updater().lastCheck());
            automatic.click();
            EXPECT_FALSE(model().updater().automaticallyChecks());
            automatic.click();
            EXPECT_TRUE(model().updater().automaticallyChecks());
        }
        m_window.reset();
        stop();
    }
}

TEST_F(SettingsWindowTest, TheVersionAndBuildRowsShowTheBuild) {
    start();
    SettingsWindow& window = openWindow();
    EXPECT_EQ(child<QLabel>(window, "version").text(), QStringLiteral("1.0-test (0)"));
    EXPECT_EQ(child<QLabel>(window, "build").text(), Configuration::sourceRevision());
    EXPECT_TRUE(child<QLabel>(window, "build").textInteractionFlags() & Qt::TextSelectableByMouse);
}

struct CollectCase {
    const char* button;
    tern::CollectionMode mode;
    bool bodiesSent;
};

void PrintTo(const CollectCase& testCase, std::ostream* out) {
    *out << testCase.button;
}

// One account each: what the backend stores is what this case's scan sent.
class CollectChoiceTest : public SettingsWindowTest,
                          public ::testing::WithParamInterface<CollectCase> {};

TEST_P(CollectChoiceTest, IsStoredAndTheNextScanUploadsWhatItSays) {
    const CollectCase& testCase = GetParam();
    const tern::CollectionMode other = testCase.mode == tern::CollectionMode::metadataOnly
                                           ? tern::CollectionMode::withBodies
                                           : tern::CollectionMode::metadataOnly;
    // No access at first: the loop waits, and the first scan comes after the choice.
    AppModel& model = start({.fullDiskAccess = false}, [other](tern::Defaults& settings) {
        tern::CollectionPreferences(settings).setMode(other);
    });
    ASSERT_EQ(nextLoopWait(), Clock::Duration(30s));
    SettingsWindow& window = openWindow();
    child<QTabWidget>(window, "tabs").setCurrentIndex(1);
    QRadioButton& choice = child<QRadioButton>(window, testCase.button);
    EXPECT_FALSE(choice.isChecked());
    choice.click();
    EXPECT_TRUE(choice.isChecked());
    EXPECT_EQ(model.mode(), testCase.mode);
    rig().settings.flush();
    SettingsStore reread(rig().settings.fileName());
    EXPECT_EQ(tern::CollectionPreferences(reread).mode(), testCase.mode);
    // The choice started no scan.
    processEvents();
    EXPECT_TRUE(model.collector().history().isEmpty());
    EXPECT_EQ(requests(ingestPath), 0u);

    rig().setup.fullDiskAccess = true;
    advance(30s);
    ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
    ASSERT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
    for (const nlohmann::json& record : server().storedRecords(m_account)) {
        EXPECT_EQ(record.contains("body"), testCase.bodiesSent) << "a record sent body text or not";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, CollectChoiceTest,
    ::testing::Values(CollectCase{"metadataOnly", tern::CollectionMode::metadataOnly, false},
                      CollectCase{"withBodies", tern::CollectionMode::withBodies, true}),
    [](const ::testing::TestParamInfo<CollectCase>& parameter) {
        return std::string(parameter.param.button);
    });

TEST_F(SettingsWindowTest, TheScopeChoiceIsStored) {
    AppModel& model = start();
    SettingsWindow& window = openWindow();
    QRadioButton& all = child<QRadioButton>(window, "allThreads");
    QRadioButton& known = child<QRadioButton>(window, "knownContactsOnly");
    EXPECT_TRUE(known.isChecked());
    all.click();
    EXPECT_EQ(model.scope(), tern::ThreadScope::allThreads);
    EXPECT_FALSE(known.isChecked());
    // A change from elsewhere (the command line) shows at once.
    model.setScope(tern::ThreadScope::knownContactsOnly);
    EXPECT_TRUE(known.isChecked());
}

TEST_F(SettingsWindowTest, ReScanWalksTheWholeHistoryAgainAtTheNextIterationWithoutDuplicates) {
    struct Case {
        const char* name;
        bool rescan;
        std::int64_t scannedAgain;
    };
    const std::vector<Case> cases = {
        {"re-scan", true, knownMessages},
        {"no re-scan", false, 0},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        AppModel& model = start();
        ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
        ASSERT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages));
        const qsizetype scans = model.collector().history().size();
        const std::size_t uploads = requests(ingestPath);

        SettingsWindow& window = openWindow();
        if (testCase.rescan) {
            child<QPushButton>(window, "rescan").click();
        }
        // Nothing runs until the loop's next iteration.
        processEvents();
        EXPECT_EQ(model.collector().history().size(), scans);
        EXPECT_EQ(requests(ingestPath), uploads);

        advance(900s);
        ASSERT_EQ(nextLoopWait(), Clock::Duration(900s));
        ASSERT_EQ(model.collector().history().size(), scans + 1);
        const ScanSummary& next = model.collector().history().front();
        EXPECT_EQ(next.error, std::nullopt);
        EXPECT_EQ(next.scanned, testCase.scannedAgain);
        EXPECT_EQ(storedRecords(), static_cast<std::size_t>(knownMessages))
            << "messages sent again were stored twice";
        m_window.reset();
        stop();
    }
}

TEST_F(SettingsWindowTest, TheButtonsOpenTheOtherWindows) {
    start();
    SettingsWindow& window = openWindow();
    int opened = 0;
    for (const char* identifier : {"activity-log", "version-history"}) {
        m_director->define({QString::fromLatin1(identifier), QString::fromLatin1(identifier),
                            QSize(300, 200), QSize(), [&opened] {
                                ++opened;
                                return new QWidget;
                            }});
    }
    child<QPushButton>(window, "openActivityLog").click();
    EXPECT_NE(m_director->window(QStringLiteral("activity-log")), nullptr);
    child<QPushButton>(window, "openVersionHistory").click();
    EXPECT_NE(m_director->window(QStringLiteral("version-history")), nullptr);
    EXPECT_EQ(opened, 2);
}

TEST_F(SettingsWindowTest, EveryTextFitsAndTheWindowIsAtLeastItsDesignSize) {
    start();
    const QFont desktop = QApplication::font();
    for (const double scale : {1.0, 1.6}) {
        SCOPED_TRACE(scale);
        // A larger desktop font: the window grows instead of cutting its texts.
        QFont font = desktop;
        font.setPointSizeF(desktop.pointSizeF() * scale);
        QApplication::setFont(font);
        SettingsWindow& window = openWindow();
        EXPECT_GE(window.width(), SettingsWindow::designSize.width());
        EXPECT_GE(window.height(), SettingsWindow::designSize.height());
        auto& tabs = child<QTabWidget>(window, "tabs");
        for (int tab = 0; tab < tabs.count(); ++tab) {
            tabs.setCurrentIndex(tab);
            processEvents();
            for (QWidget* widget : tabs.widget(tab)->findChildren<QWidget*>()) {
                if (!widget->isVisible()) {
                    continue;
                }
                SCOPED_TRACE(widget->objectName().toStdString());
                auto* label = qobject_cast<QLabel*>(widget);
                if (label && label->wordWrap()) {
                    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
                } else if (qobject_cast<QAbstractButton*>(widget) || label) {
                    EXPECT_GE(widget->width(), widget->minimumSizeHint().width());
                    EXPECT_GE(widget->height(), widget->minimumSizeHint().height());
                }
            }
        }
        EXPECT_EQ(tabs.tabText(0), QStringLiteral("General"));
        EXPECT_EQ(tabs.tabText(1), QStringLiteral("Privacy"));
        m_window.reset();
    }
    QApplication::setFont(desktop);
}

TEST_F(SettingsWindowTest, TheInterfaceDeclaresTheThreeWindowsWithTheirTitlesAndSizes) {
    start();
    UserInterface interface(model());
    struct Case {
        const char* identifier;
        QString title;
        QSize minimum;
        const char* type;
    };
    const std::vector<Case> cases = {
        {"settings", displayName + QStringLiteral(" Settings"), SettingsWindow::designSize,
         "vuvo::SettingsWindow"},
        {"activity-log", displayName + QStringLiteral(" Activity"), QSize(620, 380),
         "vuvo::ActivityWindow"},
        {"version-history", displayName + QStringLiteral(" Version History"), QSize(400, 300),
         "vuvo::VersionHistoryWindow"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.identifier);
        QWidget* window = interface.windows().open(QString::fromLatin1(testCase.identifier));
        ASSERT_NE(window, nullptr);
        EXPECT_STREQ(window->metaObject()->className(), testCase.type);
        EXPECT_EQ(window->windowTitle(), testCase.title);
        EXPECT_GE(window->minimumWidth(), testCase.minimum.width());
        EXPECT_GE(window->minimumHeight(), testCase.minimum.height());
        EXPECT_EQ(interface.windows().open(QString::fromLatin1(testCase.identifier)), window)
            << "a second window was made";
    }
    EXPECT_EQ(interface.windows().window(QStringLiteral("activity-log"))->size(), QSize(720, 460));
    EXPECT_EQ(interface.windows().window(QStringLiteral("version-history"))->size(),
              QSize(520, 480));
}

} // namespace
} // namespace vuvo::testing
