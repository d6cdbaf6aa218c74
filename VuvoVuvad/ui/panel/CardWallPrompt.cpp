#include "VuvoVuvad/ui/panel/CardWallPrompt.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/ui/panel/PanelWidgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace vuvo {

CardWallPrompt::CardWallPrompt(AppModel& model, QWidget* parent)
    : PromptFrame(parent)
    , m_model(model)
    , m_icon(new QLabel(this))
    , m_title(PanelWidgets::boldLabel(Typography::Style::subheadline,
                                      QStringLiteral("cardWallTitle"), this))
    , m_explanation(PanelWidgets::label(Typography::Style::caption, PanelWidgets::Tone::secondary,
                                        QStringLiteral("cardWallExplanation"), this, true))
    , m_billing(PanelWidgets::smallButton(QStringLiteral("Add payment method on the website"),
                                          QStringLiteral("addPaymentMethod"), this)) {
    setObjectName(QStringLiteral("cardWallPrompt"));
    m_title->setText(QStringLiteral("Collection paused"));
    auto* heading = new QHBoxLayout;
    heading->setSpacing(6);
    heading->addWidget(m_icon, 0, Qt::AlignTop);
    heading->addWidget(m_title, 1);
    column().addLayout(heading);
    column().addWidget(m_explanation);
    column().addWidget(m_billing, 0, Qt::AlignLeft);
    updateIcon();

    connect(m_billing, &QPushButton::clicked, this, [this] {
        const ActionResult result = m_model.openBillingPage();
        showError(result.error.value_or(QString()));
    });
}

void CardWallPrompt::setWall(const tern::CardWall& wall) {
    m_explanation->setText(explanation(wall.reason, Configuration::displayName()));
}

QString CardWallPrompt::explanation(const tern::CardWall::Reason& reason,
                                    const QString& displayName) {
    using Kind = tern::CardWall::Reason::Kind;
    const QString pausedUntilOnFile = QStringLiteral(" ") + displayName +
                                      QStringLiteral(" is paused until one is on file, then picks "
                                                     "up where it left off. Nothing is lost in "
                                                     "the meantime.");
    switch (reason.kind) {
    case Kind::trialExpired:
        return QStringLiteral("Your free trial has ended.") + pausedUntilOnFile;
    case Kind::cardLost:
        return QStringLiteral("The payment method on your account was removed or has expired.") +
               pausedUntilOnFile;
    case Kind::tokensExhausted:
        return QStringLiteral("You've used all the tokens included this month, and there's no "
                              "payment method on your account. ") +
               displayName +
               QStringLiteral(" is paused until a card is added IN THE WEB APP \u2014 cards can't "
                              "be entered here \u2014 then picks up where it left off. Nothing is "
                              "lost in the meantime.");
    case Kind::other:
        // The backend's own text is not shown: it is not written for people.
        break;
    }
    return QStringLiteral("Your account needs a payment method.") + pausedUntilOnFile;
}

void CardWallPrompt::changeEvent(QEvent* event) {
    PromptFrame::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::PaletteChange) {
        updateIcon();
    }
}

void CardWallPrompt::updateIcon() {
    // Drawn in the title's colour, so that it reads on a light and a dark panel alike.
    const int side = m_title->fontMetrics().height();
    const qreal ratio = devicePixelRatioF();
    QPixmap symbol(QSize(side, side) * ratio);
    symbol.setDevicePixelRatio(ratio);
    symbol.fill(Qt::transparent);
    QPainter painter(&symbol);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = m_title->palette().color(QPalette::WindowText);
    const qreal stroke = std::max(1.2, side / 11.0);
    const QRectF circle = QRectF(0, 0, side, side).adjusted(stroke, stroke, -stroke, -stroke);
    painter.setPen(QPen(ink, stroke));
    painter.drawEllipse(circle);
    const qreal barWidth = side / 8.0;
    const qreal barHeight = side * 0.38;
    const QPointF centre = circle.center();
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawRect(
        QRectF(centre.x() - barWidth * 1.5, centre.y() - barHeight / 2, barWidth, barHeight));
    painter.drawRect(
        QRectF(centre.x() + barWidth * 0.5, centre.y() - barHeight / 2, barWidth, barHeight));
    painter.end();
    m_icon->setPixmap(symbol);
    m_icon->setFixedSize(side, side);
}

} // namespace vuvo
