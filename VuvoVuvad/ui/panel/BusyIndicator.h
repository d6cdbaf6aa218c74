#pragma once

#include <QTimer>
#include <QWidget>

namespace vuvo {

// A small turning arc that says work is going on, without saying how far it is. It turns only
// while it is shown, so a hidden indicator costs no wake-ups.
class BusyIndicator final : public QWidget {
    Q_OBJECT

public:
    explicit BusyIndicator(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer m_timer;
    int m_angle = 0;
};

} // namespace vuvo
