#include "VuvoVuvad/ui/panel/PanelWidgets.h"

#include "VuvoVuvad/ui/TextColors.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QToolButton>
#include <QVariant>

namespace vuvo::PanelWidgets {

namespace {

constexpr const char* toneProperty = "vuvoPanelTone";

QColor blended(const QColor& over, const QColor& under, double amount) {
    return QColor::fromRgbF(float(over.redF() * amount + under.redF() * (1 - amount)),
                            float(over.greenF() * amount + under.greenF() * (1 - amount)),
                            float(over.blueF() * amount + under.blueF() * (1 - amount)));
}

} // namespace

QColor color(Tone tone, const QPalette& palette) {
    // The windows' colours, so that the panel and the windows read alike.
    switch (tone) {
    case Tone::primary:
        break;
    case Tone::secondary:
        return TextColors::color(TextColors::Tone::secondary, palette);
    case Tone::error:
        return TextColors::color(TextColors::Tone::red, palette);
    case Tone::warning:
        return TextColors::color(TextColors::Tone::orange, palette);
    }
    return palette.color(QPalette::WindowText);
}

QColor promptFill(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    return blended(palette.color(QPalette::WindowText), window,
                   TextColors::isDark(palette) ? 0.09 : 0.06);
}

namespace {

// The tone's colour over the palette the widget inherits (its parent's, else the application's),
// so that giving a tone again never fades a colour that has been faded already.
void giveTone(QWidget& widget, Tone tone) {
    QPalette palette =
        widget.parentWidget() ? widget.parentWidget()->palette() : QApplication::palette(&widget);
    const QColor shade = color(tone, palette);
    palette.setColor(QPalette::WindowText, shade);
    palette.setColor(QPalette::Text, shade);
    palette.setColor(QPalette::ButtonText, shade);
    widget.setPalette(palette);
}

} // namespace

void setTone(QWidget& widget, Tone tone) {
    widget.setProperty(toneProperty, static_cast<int>(tone));
    giveTone(widget, tone);
}

void applyTones(QWidget& root) {
    const QList<QWidget*> widgets = root.findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        const QVariant tone = widget->property(toneProperty);
        if (tone.isValid()) {
            giveTone(*widget, static_cast<Tone>(tone.toInt()));
        }
    }
}

QLabel* label(Typography::Style style, Tone tone, const QString& objectName, QWidget* parent,
              bool wraps) {
    auto* made = new QLabel(parent);
    made->setObjectName(objectName);
    Typography::apply(*made, style);
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(wraps);
    if (wraps) {
        made->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    }
    if (tone != Tone::primary) {
        setTone(*made, tone);
    }
    return made;
}

QLabel* boldLabel(Typography::Style style, const QString& objectName, QWidget* parent) {
    QLabel* made = label(style, Tone::primary, objectName, parent, true);
    QFont font = made->font();
    font.setBold(true);
    made->setFont(font);
    return made;
}

QPushButton* smallButton(const QString& text, const QString& objectName, QWidget* parent) {
    auto* made = new QPushButton(text, parent);
    made->setObjectName(objectName);
    Typography::apply(*made, Typography::Style::caption);
    made->setAutoDefault(false);
    return made;
}

QToolButton* borderlessButton(const QString& text, const QString& objectName, QWidget* parent) {
    auto* made = new QToolButton(parent);
    made->setText(text);
    made->setObjectName(objectName);
    made->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // No frame until the pointer is over it, and no wider than its text.
    made->setAutoRaise(true);
    Typography::apply(*made, Typography::Style::body);
    made->setCursor(Qt::PointingHandCursor);
    return made;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    // The style draws a sunken line in the palette's shades, faint on light and dark alike.
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace vuvo::PanelWidgets
