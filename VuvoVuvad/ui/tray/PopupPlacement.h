#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>
#include <vector>

namespace vuvo {

// Where the status panel opens: next to the status icon, on the side away from the panel the
// icon sits in, and inside the available area of the icon's screen.
namespace PopupPlacement {

struct Screen {
    QRect geometry;  // the whole screen
    QRect available; // less the desktop's panels and docks
};

// Space left between the icon and the popup, in device-independent pixels.
inline constexpr int gap = 4;

// The popup's frame for a popup of `size`. `icon` is the icon's frame when the tray reports one
// (XEmbed trays do, StatusNotifierItem hosts do not); without it the popup opens at `pointer`,
// where the person clicked. A popup larger than the available area is cut down to it. Without
// screens the popup opens at the anchor as it is.
QRect place(QSize size, std::optional<QRect> icon, QPoint pointer,
            const std::vector<Screen>& screens);

} // namespace PopupPlacement

} // namespace vuvo
