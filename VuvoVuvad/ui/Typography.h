#pragma once

#include <QFont>

class QWidget;

namespace vuvo {

// The few text styles the views use, derived from the desktop's application font so that a
// larger system font or another family carries through every window. Views ask for a style by
// name instead of setting point sizes of their own.
namespace Typography {

enum class Style {
    headline,    // a section or window heading: the body size, bold
    body,        // ordinary text: the application font
    callout,     // a figure that stands out a little: slightly smaller than the body
    subheadline, // a prompt's title: slightly smaller than the body, bold by the caller
    caption,     // explanations and secondary lines: smaller
    caption2,    // the smallest hint text
};

// The application font in the given style.
QFont font(Style style);

// Sets the style's font on the widget.
void apply(QWidget& widget, Style style);

} // namespace Typography

} // namespace vuvo
