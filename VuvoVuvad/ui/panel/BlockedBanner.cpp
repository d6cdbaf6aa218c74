#include "VuvoVuvad/ui/panel/BlockedBanner.h"

#include "VuvoVuvad/ui/panel/PanelWidgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QStyle>

namespace vuvo {

BlockedBanner::BlockedBanner(QWidget* parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_text(PanelWidgets::label(Typography::Style::caption, PanelWidgets::Tone::warning,
                                 QStringLiteral("blockedReason"), this, true)) {
    setObjectName(QStringLiteral("blockedBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_icon->setObjectName(QStringLiteral("blockedIcon"));
    m_icon->setAlignment(Qt::AlignTop);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    updateIcon();
}

void BlockedBanner::setReason(const QString& reason) {
    m_text->setText(reason);
    setAccessibleName(reason);
}

QString BlockedBanner::reason() const {
    return m_text->text();
}

void BlockedBanner::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateIcon();
    }
}

void BlockedBanner::updateIcon() {
    // As tall as a line of the text beside it.
    const int side = m_text->fontMetrics().height();
    const QIcon icon = QIcon::fromTheme(QStringLiteral("dialog-warning"),
                                        style()->standardIcon(QStyle::SP_MessageBoxWarning));
    m_icon->setPixmap(icon.pixmap(QSize(side, side), devicePixelRatioF()));
    m_icon->setFixedSize(side, side);
}

} // namespace vuvo
