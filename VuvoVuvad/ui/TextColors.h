#pragma once

#include <QColor>

class QPalette;
class QWidget;

namespace vuvo {

// The few text colours the windows use beyond the palette's own, derived from the palette so
// that they read on a light and a dark desktop alike: the secondary and tertiary greys are the
// text colour faded toward the window background, and the signal colours have a darker shade for
// light backgrounds and a brighter one for dark ones.
namespace TextColors {

enum class Tone {
    secondary,  // explanations, times, the status label
    tertiary,   // categories, the source revision, large symbols
    quaternary, // the faint fill behind a small badge
    red,        // errors
    green,      // live, "New"
    blue,       // "Better"
    orange,     // configuration problems, every other change label
};

// Whether the palette's window background is dark.
bool isDark(const QPalette& palette);

QColor color(Tone tone, const QPalette& palette);

// Sets the tone as the widget's text colour (window text and text roles).
void apply(QWidget& widget, Tone tone);

} // namespace TextColors

} // namespace vuvo
