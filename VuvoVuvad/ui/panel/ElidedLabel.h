#pragma once

#include <QLabel>

namespace vuvo {

// One line of text that gives up its end, or its middle, when the room is short, instead of
// widening the panel: an account address of any length keeps the row beside it in view. text()
// and the accessible name stay the whole text, and so does the tool tip once it is shortened.
class ElidedLabel final : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // The text as it is drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateToolTip();

    Qt::TextElideMode m_mode;
};

} // namespace vuvo
