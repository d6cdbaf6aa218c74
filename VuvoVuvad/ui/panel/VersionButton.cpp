#include "VuvoVuvad/ui/panel/VersionButton.h"

#include "VuvoVuvad/ui/Typography.h"
#include "VuvoVuvad/ui/panel/PanelWidgets.h"

#include <QEnterEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>

namespace vuvo {

namespace {

// Room for the focus frame around the text.
constexpr int padding = 2;

} // namespace

VersionButton::VersionButton(QWidget* parent)
    : QAbstractButton(parent) {
    Typography::apply(*this, Typography::Style::caption);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

QFont VersionButton::shownFont() const {
    QFont shown = font();
    shown.setUnderline(m_hovering);
    return shown;
}

QSize VersionButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * padding, metrics.height() + 2 * padding};
}

QSize VersionButton::minimumSizeHint() const {
    return sizeHint();
}

void VersionButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setFont(shownFont());
    painter.setPen(PanelWidgets::color(PanelWidgets::Tone::secondary, palette()));
    painter.drawText(rect().adjusted(padding, padding, -padding, -padding),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void VersionButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    m_hovering = true;
    update();
}

void VersionButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    m_hovering = false;
    update();
}

} // namespace vuvo
