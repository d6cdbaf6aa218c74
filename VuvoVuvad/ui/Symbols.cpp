#include "VuvoVuvad/ui/Symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace vuvo::Symbols {

namespace {

void drawTextLines(QPainter& painter, qreal size) {
    const qreal lengths[] = {0.8, 0.55, 0.8, 0.4};
    const qreal left = size * 0.12;
    for (int line = 0; line < 4; ++line) {
        const qreal y = size * (0.25 + 0.17 * line);
        painter.drawLine(QPointF(left, y), QPointF(left + size * lengths[line] * 0.95, y));
    }
}

void drawWarningTriangle(QPainter& painter, qreal size) {
    QPainterPath triangle;
    triangle.moveTo(size * 0.5, size * 0.12);
    triangle.lineTo(size * 0.92, size * 0.86);
    triangle.lineTo(size * 0.08, size * 0.86);
    triangle.closeSubpath();
    painter.drawPath(triangle);
    painter.drawLine(QPointF(size * 0.5, size * 0.38), QPointF(size * 0.5, size * 0.62));
    painter.drawPoint(QPointF(size * 0.5, size * 0.74));
}

void drawClockArrow(QPainter& painter, qreal size) {
    const QRectF circle(size * 0.14, size * 0.14, size * 0.72, size * 0.72);
    // Three quarters of a circle and an arrowhead at its open end, counter-clockwise.
    painter.drawArc(circle, 100 * 16, 300 * 16);
    const QPointF end(size * 0.5 - size * 0.36 * 0.17, size * 0.14 + size * 0.01);
    painter.drawLine(end, end + QPointF(-size * 0.1, -size * 0.06));
    painter.drawLine(end, end + QPointF(-size * 0.06, size * 0.1));
    // The hands.
    const QPointF centre(size * 0.5, size * 0.5);
    painter.drawLine(centre, QPointF(size * 0.5, size * 0.3));
    painter.drawLine(centre, QPointF(size * 0.64, size * 0.6));
}

} // namespace

QPixmap pixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio) {
    QPixmap result(QSize(size, size) * devicePixelRatio);
    result.setDevicePixelRatio(devicePixelRatio);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, std::max(1.5, size / 16.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal extent = size;
    switch (symbol) {
    case Symbol::textLines:
        drawTextLines(painter, extent);
        break;
    case Symbol::warningTriangle:
        drawWarningTriangle(painter, extent);
        break;
    case Symbol::clockArrow:
        drawClockArrow(painter, extent);
        break;
    }
    return result;
}

} // namespace vuvo::Symbols
