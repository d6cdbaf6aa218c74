#include "VuvoVuvad/ui/panel/BusyIndicator.h"

#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>

namespace vuvo {

BusyIndicator::BusyIndicator(QWidget* parent)
    : QWidget(parent) {
    // Twelve steps of 30 degrees a second: one turn a second.
    m_timer.setInterval(stepMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + stepDegrees) % 360;
        update();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize BusyIndicator::sizeHint() const {
    const int side = fontMetrics().height();
    return {side, side};
}

void BusyIndicator::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, frame());
}

const QPixmap& BusyIndicator::frame() {
    const qreal scale = devicePixelRatioF();
    const QRgb colour = palette().color(QPalette::WindowText).rgba();
    if (size() != m_framesSize || scale != m_framesScale || colour != m_framesColour) {
        m_frames.fill(QPixmap());
        m_framesSize = size();
        m_framesScale = scale;
        m_framesColour = colour;
    }
    QPixmap& shown = m_frames[static_cast<std::size_t>(m_angle / stepDegrees)];
    if (shown.isNull()) {
        shown = drawFrame(m_angle, scale);
    }
    return shown;
}

QPixmap BusyIndicator::drawFrame(int angle, qreal scale) const {
    QPixmap pixmap(QSize(static_cast<int>(std::ceil(width() * scale)),
                         static_cast<int>(std::ceil(height() * scale))));
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height());
    const qreal thickness = std::max(1.5, side / 8.0);
    const QRectF circle = QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side)
                              .adjusted(thickness, thickness, -thickness, -thickness);
    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.18f);
    painter.setPen(QPen(track, thickness));
    painter.drawEllipse(circle);
    QPen arc(palette().color(QPalette::WindowText), thickness);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    // A quarter of the circle, turning clockwise.
    painter.drawArc(circle, (90 - angle) * 16, -90 * 16);
    return pixmap;
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_timer.start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_timer.stop();
}

} // namespace vuvo
