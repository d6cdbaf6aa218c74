#pragma once

#include <QLabel>

namespace vuvo {

// Wrapped text of at most a given number of lines at the label's width: the last line that fits
// ends in "…", and the whole text is the tool tip and the accessible name. For errors, whose
// length nobody controls, in a panel that must not grow past the screen.
class ClampedLabel final : public QLabel {
    Q_OBJECT

public:
    explicit ClampedLabel(int maximumLines, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const noexcept { return m_fullText; }

    // The text laid out at `width` in `font`, cut after `lines` lines.
    static QString clamped(const QString& text, const QFont& font, int width, int lines);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void reclamp();

    int m_maximumLines;
    QString m_fullText;
};

} // namespace vuvo
