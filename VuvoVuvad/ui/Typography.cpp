#include "VuvoVuvad/ui/Typography.h"

#include <QApplication>
#include <QWidget>

namespace vuvo::Typography {

namespace {

// Relative sizes, as the usual desktop type scale has them: a caption is about 85 % of the body
// text, the smallest hint about 77 %.
double scaleOf(Style style) {
    switch (style) {
    case Style::headline:
    case Style::body:
        return 1.0;
    case Style::callout:
    case Style::subheadline:
        return 0.92;
    case Style::caption:
        return 0.85;
    case Style::caption2:
        return 0.77;
    }
    return 1.0;
}

} // namespace

QFont font(Style style) {
    QFont result = QApplication::font();
    // A font given in pixels keeps its unit; one given in points (the usual case) scales in points.
    if (result.pixelSize() > 0) {
        result.setPixelSize(std::max(1, qRound(result.pixelSize() * scaleOf(style))));
    } else {
        result.setPointSizeF(result.pointSizeF() * scaleOf(style));
    }
    if (style == Style::headline) {
        result.setBold(true);
    }
    return result;
}

void apply(QWidget& widget, Style style) {
    widget.setFont(font(style));
}

} // namespace vuvo::Typography
