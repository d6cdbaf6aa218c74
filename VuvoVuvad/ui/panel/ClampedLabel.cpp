#include "VuvoVuvad/ui/panel/ClampedLabel.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QTextLayout>

namespace vuvo {

ClampedLabel::ClampedLabel(int maximumLines, QWidget* parent)
    : QLabel(parent)
    , m_maximumLines(maximumLines) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

void ClampedLabel::setFullText(const QString& text) {
    // The same text again changes nothing, not even the accessible name, whose every change is
    // announced to assistive technology.
    if (text == m_fullText && (text.isEmpty() || !QLabel::text().isEmpty())) {
        return;
    }
    m_fullText = text;
    setAccessibleName(text);
    reclamp();
}

QString ClampedLabel::clamped(const QString& text, const QFont& font, int width, int lines) {
    if (width <= 0 || lines <= 0) {
        return text;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lineCount = 0;
    int lastLineStart = 0;
    bool more = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        if (lineCount == lines) {
            more = true;
            break;
        }
        lastLineStart = line.textStart();
        ++lineCount;
    }
    layout.endLayout();
    if (!more) {
        return text;
    }
    // The lines before the last stay as they are; the last one takes the rest and gives up its
    // end.
    const QString rest = text.mid(lastLineStart).simplified();
    const QString last = QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
    return text.left(lastLineStart) + last;
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) {
        reclamp();
    }
}

void ClampedLabel::reclamp() {
    const int width = contentsRect().width();
    const QString shown =
        width > 0 ? clamped(m_fullText, font(), width, m_maximumLines) : m_fullText;
    setToolTip(shown == m_fullText ? QString() : m_fullText);
    if (shown != text()) {
        setText(shown);
    }
}

} // namespace vuvo
