#include "VuvoVuvad/ui/history/Badge.h"

#include <QPainter>

namespace vuvo {

Badge::Badge(const QString& text, const QFont& font, Look look, QWidget* parent)
    : QLabel(text, parent)
    , m_look(std::move(look)) {
    setFont(font);
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Badge::sizeHint() const {
    const QFontMetrics metrics(font());
    const int width =
        metrics.horizontalAdvance(text()) + m_look.insets.left() + m_look.insets.right();
    const int height = metrics.height() + m_look.insets.top() + m_look.insets.bottom();
    return QSize(std::max(width, m_look.minimumWidth), height);
}

QSize Badge::minimumSizeHint() const {
    return sizeHint();
}

void Badge::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_look.background);
    painter.drawRoundedRect(QRectF(rect()), m_look.cornerRadius, m_look.cornerRadius);
    painter.setPen(m_look.text);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace vuvo
