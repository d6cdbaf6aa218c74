#include "VuvoVuvad/ui/panel/PromptFrame.h"

#include "VuvoVuvad/ui/Typography.h"
#include "VuvoVuvad/ui/panel/ClampedLabel.h"
#include "VuvoVuvad/ui/panel/PanelWidgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vuvo {

PromptFrame::PromptFrame(QWidget* parent)
    : QFrame(parent)
    , m_column(new QVBoxLayout)
    , m_error(new ClampedLabel(3, this)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(inset, inset, inset, inset);
    outer->setSpacing(spacing);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(spacing);
    outer->addLayout(m_column);
    m_error->setObjectName(QStringLiteral("promptError"));
    Typography::apply(*m_error, Typography::Style::caption);
    PanelWidgets::setTone(*m_error, PanelWidgets::Tone::error);
    m_error->hide();
    outer->addWidget(m_error);
}

void PromptFrame::showError(const QString& error) {
    m_error->setFullText(error);
    m_error->setVisible(!error.isEmpty());
}

void PromptFrame::addItem(QWidget* item, Qt::Alignment alignment) {
    m_column->addWidget(item, 0, alignment);
}

void PromptFrame::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(shape, PanelWidgets::promptFill(palette()));
    QFrame::paintEvent(event);
}

} // namespace vuvo
