#pragma once

#include <QList>
#include <QRect>
#include <optional>

namespace vuvo {

// Keeps a window reachable when the screens change: a window whose frame lies on no connected
// screen (its display was unplugged, or the layout moved) is centred on the first screen. A window
// that shows at least partly on any screen stays where the person put it.
namespace WindowRescue {

// Where `frame` (the window with its decorations) should go, given the available geometry of
// every connected screen, the primary one first; none when it stays where it is. With no screens
// at all there is nothing to centre it on, and it stays (the next screen that appears rescues it).
// A window larger than the screen is placed at the screen's top-left corner, so that its title bar
// can be reached.
std::optional<QRect> rescued(const QRect& frame, const QList<QRect>& screens);

} // namespace WindowRescue

} // namespace vuvo
