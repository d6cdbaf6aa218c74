#pragma once

#include <QColor>
#include <QLabel>
#include <QMargins>

namespace vuvo {

// A short word on a tinted rounded background: the "installed" mark of a release and the label
// of a change. The text is never cut: the badge is at least `minimumWidth` wide and grows with
// its text.
class Badge final : public QLabel {
    Q_OBJECT

public:
    struct Look {
        QColor text;
        QColor background;
        QMargins insets;
        int minimumWidth = 0;
        qreal cornerRadius = 4;
    };

    Badge(const QString& text, const QFont& font, Look look, QWidget* parent = nullptr);

    const Look& look() const noexcept { return m_look; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look m_look;
};

} // namespace vuvo
