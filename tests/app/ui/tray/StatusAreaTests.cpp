#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/tray/PanelHost.h"
#include "VuvoVuvad/ui/tray/StatusArea.h"
#include "VuvoVuvad/ui/tray/StatusIcon.h"
#include "tests/app/support/PrintQString.h"
#include "tests/app/ui/tray/OfflineModel.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTest>

namespace vuvo {
namespace {

using testing::OfflineModel;

// A status area over an offline model, with a tray that is there or not as the test says, a
// stand-in panel and a "settings" window to open.
class StatusAreaTest : public ::testing::Test {
protected:
    StatusAreaTest() {
        m_windows.define({QStringLiteral("settings"), QStringLiteral("Settings"), QSize(400, 300),
                          QSize(), [] { return new QLabel(QStringLiteral("settings")); }});
    }

    StatusArea& make() {
        StatusArea::Options options;
        options.panel = [this](QWidget* parent) {
            ++m_made;
            auto* label = new QLabel(QStringLiteral("the panel"), parent);
            label->setFixedSize(340, 200);
            return label;
        };
        options.opened = [this] { ++m_opened; };
        options.trayAvailable = [this] { return m_tray; };
        m_area = std::make_unique<StatusArea>(*m_rig.model, m_windows, std::move(options));
        return *m_area;
    }

    // What the status area said about the tray, in the lifecycle category.
    QStringList trayLines() const {
        QStringList lines;
        for (const QString& line : m_rig.log.messages(QStringLiteral("lifecycle"))) {
            if (line.contains(QStringLiteral("status area"))) {
                lines << line;
            }
        }
        return lines;
    }

    OfflineModel m_rig;
    WindowDirector m_windows;
    std::unique_ptr<StatusArea> m_area;
    bool m_tray = true;
    int m_made = 0;
    int m_opened = 0;
};

TEST_F(StatusAreaTest, WithATrayOnlyTheIconShowsAtTheStart) {
    StatusArea& area = make();
    area.start();
    EXPECT_FALSE(area.panel().isVisible());
    EXPECT_EQ(m_made, 0);
    EXPECT_EQ(m_opened, 0);
    EXPECT_TRUE(trayLines().isEmpty());
}

TEST_F(StatusAreaTest, AClickOpensThePopupAndAnotherClickClosesIt) {
    StatusArea& area = make();
    area.start();

    area.togglePanel();
    PanelHost& panel = area.panel();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.kind(), PanelHost::Kind::popup);
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::Popup));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(m_made, 1);
    EXPECT_EQ(m_opened, 1);
    EXPECT_EQ(QApplication::activePopupWidget(), &panel);
    // Inside the screen's available area.
    const QRect available = panel.screen()->availableGeometry();
    EXPECT_TRUE(available.contains(panel.frameGeometry())) << "outside the screen";

    area.togglePanel();
    EXPECT_FALSE(panel.isVisible());
    // The same click reaching the icon after it closed the popup does not open it again; a
    // later one does.
    area.togglePanel();
    EXPECT_FALSE(panel.isVisible());
    QTest::qWait(350);
    area.togglePanel();
    EXPECT_TRUE(panel.isVisible());

    // Closed by a click elsewhere that the icon hears of at once: the same.
    panel.close();
    area.togglePanel();
    EXPECT_FALSE(panel.isVisible());
    QTest::qWait(350);
    area.togglePanel();
    EXPECT_TRUE(panel.isVisible());
    // The content is made once and kept; the opening hook runs each time.
    EXPECT_EQ(m_made, 1);
    EXPECT_EQ(m_opened, 3);
}

TEST_F(StatusAreaTest, AClickOutsideThePopupClosesIt) {
    StatusArea& area = make();
    area.start();
    area.togglePanel();
    PanelHost& panel = area.panel();
    ASSERT_TRUE(panel.isVisible());
    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(StatusAreaTest, EscapeClosesThePopup) {
    StatusArea& area = make();
    area.start();
    area.togglePanel();
    QTest::keyClick(&area.panel(), Qt::Key_Escape);
    EXPECT_FALSE(area.panel().isVisible());
}

TEST_F(StatusAreaTest, TheIconsMenuOpensThePanelAndTheSettings) {
    StatusArea& area = make();
    area.start();
    area.icon().openAction().trigger();
    EXPECT_TRUE(area.panel().isVisible());
    area.panel().close();

    area.icon().settingsAction().trigger();
    QWidget* settings = m_windows.window(QStringLiteral("settings"));
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
}

TEST_F(StatusAreaTest, WithoutATrayThePanelIsAWindowAtTheStartAndWheneverAnotherCopyStarts) {
    m_tray = false;
    StatusArea& area = make();
    area.start();
    PanelHost& panel = area.panel();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.kind(), PanelHost::Kind::window);
    EXPECT_FALSE(panel.windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(panel.windowTitle(), Configuration::displayName());
    EXPECT_EQ(m_opened, 1);
    // Said once, with nothing personal in it.
    EXPECT_EQ(trayLines().size(), 1);

    // Closed by the person, brought back by the next copy that starts.
    panel.close();
    EXPECT_FALSE(panel.isVisible());
    area.bringForward();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.kind(), PanelHost::Kind::window);
    EXPECT_EQ(m_opened, 2);
    area.bringForward();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(m_made, 1);
    EXPECT_EQ(trayLines().size(), 1);
    // Closing the window does not end the agent.
    EXPECT_EQ(m_rig.quits, 0);
}

TEST_F(StatusAreaTest, ATrayThatAppearsLaterTakesThePanelToTheIcon) {
    m_tray = false;
    StatusArea& area = make();
    area.start();
    ASSERT_EQ(area.panel().kind(), PanelHost::Kind::window);

    m_tray = true;
    area.bringForward();
    EXPECT_TRUE(area.hasTray());
    EXPECT_TRUE(area.panel().isVisible());
    EXPECT_EQ(area.panel().kind(), PanelHost::Kind::popup);
    EXPECT_TRUE(area.panel().windowFlags().testFlag(Qt::Popup));
    const QStringList lines = trayLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(1).contains(QStringLiteral("appeared"))) << lines.at(1).toStdString();
}

TEST_F(StatusAreaTest, WithATrayAnotherCopyOpensThePopup) {
    StatusArea& area = make();
    area.start();
    area.bringForward();
    EXPECT_TRUE(area.panel().isVisible());
    EXPECT_EQ(area.panel().kind(), PanelHost::Kind::popup);
}

} // namespace
} // namespace vuvo
