#pragma once

#include <QColor>
#include <QPixmap>

namespace vuvo {

// The few line symbols of the windows' empty and failure messages, drawn here in the text colour
// asked for, so that they look the same on every desktop whatever its icon theme has.
namespace Symbols {

enum class Symbol {
    textLines,       // lines of text, left-aligned: nothing to list
    warningTriangle, // a triangle with an exclamation mark: something failed
    clockArrow,      // a clock inside a circular arrow: history
};

// The symbol in a square of `size` device-independent pixels, at the device pixel ratio.
QPixmap pixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio);

} // namespace Symbols

} // namespace vuvo
