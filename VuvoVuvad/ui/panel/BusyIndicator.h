#pragma once

#include <QPixmap>
#include <QRgb>
#include <QSize>
#include <QTimer>
#include <QWidget>
#include <array>

namespace vuvo {

// A small turning arc that says work is going on, without saying how far it is. It turns only
// while it is shown, so a hidden indicator costs no wake-ups.
//
// Each of its positions is drawn once, for the size, scale and colour it is shown in, and then
// copied at each step: an antialiased arc is filled by Qt's raster engine on the GUI thread pool,
// with the main thread waiting for its threads, and on a busy machine that wait was what held
// the event loop longest while the panel was open during a scan.
class BusyIndicator final : public QWidget {
    Q_OBJECT

public:
    static constexpr int stepDegrees = 30;
    static constexpr int stepMilliseconds = 83;
    static constexpr int positions = 360 / stepDegrees;

    explicit BusyIndicator(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The position shown now, drawn first if it has not been for what it is shown in.
    const QPixmap& frame();
    QPixmap drawFrame(int angle, qreal scale) const;

    QTimer m_timer;
    int m_angle = 0;
    std::array<QPixmap, positions> m_frames;
    // What the frames were drawn for.
    QSize m_framesSize;
    qreal m_framesScale = 0;
    QRgb m_framesColour = 0;
};

} // namespace vuvo
