#include "VuvoVuvad/ui/WindowDirector.h"
#include "VuvoVuvad/ui/WindowRescue.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <optional>
#include <ostream>
#include <vector>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QRect& rect, std::ostream* out) {
    *out << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
}
QT_END_NAMESPACE

namespace vuvo {
namespace {

TEST(WindowRescueTest, MovesOnlyAWindowThatIsOnNoScreen) {
    const QRect primary(0, 0, 1920, 1080);
    const QRect right(1920, 0, 1280, 1024);
    struct Case {
        const char* name;
        QRect frame;
        QList<QRect> screens;
        std::optional<QRect> expected;
    };
    const std::vector<Case> cases = {
        {"on the primary screen", QRect(100, 100, 460, 320), {primary, right}, std::nullopt},
        {"on the second screen", QRect(2000, 300, 460, 320), {primary, right}, std::nullopt},
        {"straddling the two screens", QRect(1700, 200, 460, 320), {primary, right}, std::nullopt},
        {"partly off the only screen", QRect(1800, 1000, 460, 320), {primary}, std::nullopt},
        {"on the screen that was removed",
         QRect(2000, 300, 460, 320),
         {primary},
         QRect(730, 380, 460, 320)},
        {"far off every screen",
         QRect(-5000, -5000, 720, 460),
         {primary, right},
         QRect(600, 310, 720, 460)},
        {"touching the screen's edge only from outside",
         QRect(1920, 0, 460, 320),
         {primary},
         QRect(730, 380, 460, 320)},
        {"on a removed screen, larger than the one left",
         QRect(2000, 0, 2400, 1400),
         {primary},
         QRect(0, 0, 2400, 1400)},
        {"centred on the primary screen, the first",
         QRect(5000, 5000, 400, 200),
         {right, primary},
         QRect(2360, 412, 400, 200)},
        {"no screens at all", QRect(5000, 5000, 460, 320), {}, std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(WindowRescue::rescued(testCase.frame, testCase.screens), testCase.expected);
    }
}

class WindowPlacementTest : public ::testing::Test {
protected:
    QString positions() const {
        return QString::fromStdString((m_directory / "windows.conf").string());
    }

    static void define(WindowDirector& director) {
        director.define({QStringLiteral("settings"), QStringLiteral("Settings"), QSize(460, 320),
                         QSize(460, 320), [] { return new QLabel; }});
    }

    tern::testing::TemporaryDirectory m_directory;
};

TEST_F(WindowPlacementTest, AWindowOpensWhereItWasClosedAlsoInTheNextRun) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint place = screen.topLeft() + QPoint(37, 23);
    {
        WindowDirector director(positions());
        define(director);
        QWidget* window = director.open(QStringLiteral("settings"));
        window->move(place);
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(director.rememberedPosition(QStringLiteral("settings")), place);

        QWidget* again = director.open(QStringLiteral("settings"));
        EXPECT_EQ(again->pos(), place);
        again->move(place + QPoint(10, 10));
        // Still open when the run ends: its place is kept as well.
    }
    WindowDirector next(positions());
    define(next);
    EXPECT_EQ(next.open(QStringLiteral("settings"))->pos(), place + QPoint(10, 10));
}

TEST_F(WindowPlacementTest, AWindowLeftOnNoScreenIsCentredWhenTheScreensChange) {
    WindowDirector director(positions());
    define(director);
    QWidget* window = director.open(QStringLiteral("settings"));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint inside = screen.topLeft() + QPoint(5, 5);
    window->move(inside);
    director.rescueAll();
    EXPECT_EQ(window->pos(), inside) << "a window on a screen was moved";

    // As it is after its display was unplugged.
    window->move(screen.right() + 4000, screen.bottom() + 4000);
    director.rescueAll();
    EXPECT_TRUE(screen.intersects(window->frameGeometry()));
    EXPECT_EQ(window->frameGeometry().center(), screen.center());

    // A screen whose available area changes rescues by itself (queued after the change).
    window->move(screen.right() + 4000, 0);
    Q_EMIT QGuiApplication::primaryScreen()->availableGeometryChanged(screen);
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen.intersects(window->frameGeometry()));
}

TEST_F(WindowPlacementTest, APositionRememberedOnAScreenThatIsGoneOpensOnAConnectedOne) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    {
        WindowDirector director(positions());
        define(director);
        director.open(QStringLiteral("settings"))->move(screen.right() + 3000, 100);
    }
    WindowDirector next(positions());
    define(next);
    QWidget* window = next.open(QStringLiteral("settings"));
    EXPECT_TRUE(screen.intersects(window->frameGeometry()));
}

} // namespace
} // namespace vuvo
