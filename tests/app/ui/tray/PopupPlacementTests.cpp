#include "VuvoVuvad/ui/tray/PopupPlacement.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Rectangles in failure messages as x,y wxh.
inline void PrintTo(const QRect& rect, std::ostream* stream) {
    *stream << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height();
}

namespace vuvo {
namespace {

using PopupPlacement::Screen;

// One 1920 × 1080 screen with a 32-pixel panel along the given edge.
Screen withPanel(const std::string& edge, QPoint origin = {}) {
    const QRect geometry(origin, QSize(1920, 1080));
    QRect available = geometry;
    if (edge == "top") {
        available.setTop(geometry.top() + 32);
    } else if (edge == "bottom") {
        available.setBottom(geometry.bottom() - 32);
    } else if (edge == "left") {
        available.setLeft(geometry.left() + 32);
    } else if (edge == "right") {
        available.setRight(geometry.right() - 32);
    }
    return {geometry, available};
}

struct Case {
    const char* name;
    QSize size;
    std::optional<QRect> icon;
    QPoint pointer;
    std::vector<Screen> screens;
    QRect expected;
};

const QSize panel(340, 400);
constexpr int gap = PopupPlacement::gap;

const std::vector<Case> cases{
    // A top panel: below the icon, centred on it, kept off the right edge.
    {"top panel, icon in the middle",
     panel,
     QRect(900, 4, 24, 24),
     {},
     {withPanel("top")},
     QRect(QPoint(911 - 170, 28 + gap), panel)},
    {"top panel, icon at the right end",
     panel,
     QRect(1890, 4, 24, 24),
     {},
     {withPanel("top")},
     QRect(QPoint(1920 - 340, 28 + gap), panel)},
    // A bottom panel: above the icon.
    {"bottom panel",
     panel,
     QRect(1800, 1052, 24, 24),
     {},
     {withPanel("bottom")},
     QRect(QPoint(1920 - 340, 1052 - gap - 400), panel)},
    {"bottom panel, icon at the left end",
     panel,
     QRect(2, 1052, 24, 24),
     {},
     {withPanel("bottom")},
     QRect(QPoint(0, 1052 - gap - 400), panel)},
    // Side panels: beside the icon, level with it.
    {"left panel",
     panel,
     QRect(4, 500, 24, 24),
     {},
     {withPanel("left")},
     QRect(QPoint(28 + gap, 500), panel)},
    {"right panel",
     panel,
     QRect(1892, 500, 24, 24),
     {},
     {withPanel("right")},
     QRect(QPoint(1892 - gap - 340, 500), panel)},
    {"right panel, icon near the bottom",
     panel,
     QRect(1892, 1040, 24, 24),
     {},
     {withPanel("right")},
     QRect(QPoint(1892 - gap - 340, 1080 - 400), panel)},
    // No geometry from the tray (StatusNotifierItem hosts): at the pointer.
    {"no geometry, pointer at the top",
     panel,
     std::nullopt,
     QPoint(1000, 10),
     {withPanel("top")},
     QRect(QPoint(1000 - 170, 32), panel)},
    {"no geometry, pointer at the bottom right",
     panel,
     std::nullopt,
     QPoint(1910, 1070),
     {withPanel("bottom")},
     QRect(QPoint(1920 - 340, 1048 - 400), panel)},
    {"an invalid geometry counts as none",
     panel,
     QRect(),
     QPoint(1000, 10),
     {withPanel("top")},
     QRect(QPoint(1000 - 170, 32), panel)},
    // Two screens side by side: the icon's screen, never straddling the two.
    {"second screen's top panel",
     panel,
     QRect(1920 + 1900, 4, 24, 24),
     {},
     {withPanel("top"), withPanel("top", QPoint(1920, 0))},
     QRect(QPoint(1920 + 1920 - 340, 28 + gap), panel)},
    {"first screen's right end, beside the second",
     panel,
     QRect(1900, 4, 20, 24),
     {},
     {withPanel("top"), withPanel("none", QPoint(1920, 0))},
     QRect(QPoint(1920 - 340, 28 + gap), panel)},
    {"a screen above another",
     panel,
     QRect(900, 1080 + 1052, 24, 24),
     {},
     {withPanel("none"), withPanel("bottom", QPoint(0, 1080))},
     QRect(QPoint(911 - 170, 1080 + 1052 - gap - 400), panel)},
    {"pointer between screens goes to the nearest",
     panel,
     std::nullopt,
     QPoint(-50, 10),
     {withPanel("top"), withPanel("top", QPoint(1920, 0))},
     QRect(QPoint(0, 32), panel)},
    // Larger than the space: cut down to the available area.
    {"taller than the screen",
     QSize(340, 2000),
     QRect(900, 4, 24, 24),
     {},
     {withPanel("top")},
     QRect(QPoint(741, 32), QSize(340, 1048))},
    {"wider than the screen",
     QSize(4000, 300),
     QRect(900, 1052, 24, 24),
     {},
     {withPanel("bottom")},
     QRect(QPoint(0, 1052 - gap - 300), QSize(1920, 300))},
    // No screens at all: at the anchor as it is.
    {"no screens", panel, QRect(10, 10, 20, 20), {}, {}, QRect(QPoint(10, 30), panel)},
};

class PopupPlacementTest : public ::testing::TestWithParam<Case> {};

TEST_P(PopupPlacementTest, PlacesThePopupNextToTheIconInsideTheAvailableArea) {
    const Case& test = GetParam();
    const QRect placed = PopupPlacement::place(test.size, test.icon, test.pointer, test.screens);
    EXPECT_EQ(placed, test.expected) << test.name;
    if (!test.screens.empty()) {
        bool inside = false;
        for (const Screen& screen : test.screens) {
            inside = inside || screen.available.contains(placed);
        }
        EXPECT_TRUE(inside) << test.name << ": the popup leaves the available area";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PopupPlacementTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name = param.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace vuvo
