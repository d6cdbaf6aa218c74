#include "VuvoVuvad/ui/panel/BusyIndicator.h"

#include <QPainter>
#include <QPen>

namespace vuvo {

namespace {

// A step of 30 degrees 12 times a second: one turn a second.
constexpr int stepDegrees = 30;
constexpr int stepMilliseconds = 83;

} // namespace

BusyIndicator::BusyIndicator(QWidget* parent)
    : QWidget(parent) {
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
    painter.drawArc(circle, (90 - m_angle) * 16, -90 * 16);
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
