#include "VuvoVuvad/ui/tray/PopupPlacement.h"

#include <algorithm>
#include <limits>

namespace vuvo::PopupPlacement {

namespace {

// Squared distance from a point to a rectangle (0 inside).
long long distanceSquared(QPoint point, const QRect& rect) {
    const long long dx = std::max({rect.left() - point.x(), 0, point.x() - rect.right()});
    const long long dy = std::max({rect.top() - point.y(), 0, point.y() - rect.bottom()});
    return dx * dx + dy * dy;
}

// The screen holding the anchor's centre, else the nearest one.
const Screen& screenOf(const QRect& anchor, const std::vector<Screen>& screens) {
    const QPoint centre = anchor.center();
    const Screen* best = &screens.front();
    long long bestDistance = std::numeric_limits<long long>::max();
    for (const Screen& screen : screens) {
        const long long distance = distanceSquared(centre, screen.geometry);
        if (distance < bestDistance) {
            best = &screen;
            bestDistance = distance;
        }
    }
    return *best;
}

int clamp(int value, int low, int high) {
    return high < low ? low : std::clamp(value, low, high);
}

} // namespace

QRect place(QSize size, std::optional<QRect> icon, QPoint pointer,
            const std::vector<Screen>& screens) {
    const QRect anchor = icon && icon->isValid() ? *icon : QRect(pointer, QSize(1, 1));
    if (screens.empty()) {
        return QRect(anchor.bottomLeft() + QPoint(0, 1), size);
    }
    const Screen& screen = screenOf(anchor, screens);
    const QRect area = screen.available.isValid() ? screen.available : screen.geometry;
    const QSize fitted = size.boundedTo(area.size());

    QPoint topLeft;
    if (anchor.right() < area.left()) {
        // A panel along the left edge: open to its right, level with the icon.
        topLeft = QPoint(anchor.right() + 1 + gap, anchor.top());
    } else if (anchor.left() > area.right()) {
        // Along the right edge: open to its left.
        topLeft = QPoint(anchor.left() - gap - fitted.width(), anchor.top());
    } else {
        // Along the top or the bottom (or an icon anywhere else): below the icon in the upper
        // half of the screen, above it in the lower half, centred on it.
        const bool lowerHalf = anchor.center().y() > screen.geometry.center().y();
        const int y = lowerHalf ? anchor.top() - gap - fitted.height() : anchor.bottom() + 1 + gap;
        topLeft = QPoint(anchor.center().x() - fitted.width() / 2, y);
    }
    topLeft.setX(clamp(topLeft.x(), area.left(), area.right() + 1 - fitted.width()));
    topLeft.setY(clamp(topLeft.y(), area.top(), area.bottom() + 1 - fitted.height()));
    return QRect(topLeft, fitted);
}

} // namespace vuvo::PopupPlacement
