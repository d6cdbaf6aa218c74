#pragma once

#include <QAbstractButton>

namespace vuvo {

// "Version X (B)" as a plain link-like button: caption type, secondary colour, underlined while
// the pointer is over it.
class VersionButton final : public QAbstractButton {
    Q_OBJECT

public:
    explicit VersionButton(QWidget* parent = nullptr);

    bool isHovering() const noexcept { return m_hovering; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QFont shownFont() const;

    bool m_hovering = false;
};

} // namespace vuvo
