#include "VuvoVuvad/ui/WindowRescue.h"

#include <algorithm>

namespace vuvo::WindowRescue {

std::optional<QRect> rescued(const QRect& frame, const QList<QRect>& screens) {
    if (screens.isEmpty()) {
        return std::nullopt;
    }
    const bool onAScreen = std::any_of(screens.begin(), screens.end(), [&](const QRect& screen) {
        return screen.intersects(frame);
    });
    if (onAScreen) {
        return std::nullopt;
    }
    const QRect& target = screens.first();
    QRect centred = frame;
    centred.moveCenter(target.center());
    // Never above or left of the screen: the title bar is what moves the window.
    centred.moveTopLeft(
        QPoint(std::max(centred.left(), target.left()), std::max(centred.top(), target.top())));
    return centred;
}

} // namespace vuvo::WindowRescue
