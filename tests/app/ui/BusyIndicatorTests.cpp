#include "VuvoVuvad/ui/panel/BusyIndicator.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPalette>

namespace vuvo {
namespace {

// A paint device that draws nothing and counts what it was asked to draw: shapes, which the
// raster engine fills span by span, or ready images, which it copies.
class CountingEngine final : public QPaintEngine {
public:
    CountingEngine()
        : QPaintEngine(QPaintEngine::AllFeatures) {}

    int shapes = 0;
    int images = 0;

    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    Type type() const override { return QPaintEngine::User; }

    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { ++images; }
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {
        ++images;
    }
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override { ++images; }
    void drawPath(const QPainterPath&) override { ++shapes; }
    void drawEllipse(const QRectF&) override { ++shapes; }
    void drawEllipse(const QRect&) override { ++shapes; }
    void drawLines(const QLineF*, int) override { ++shapes; }
    void drawLines(const QLine*, int) override { ++shapes; }
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override { ++shapes; }
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override { ++shapes; }
    void drawRects(const QRectF*, int) override { ++shapes; }
    void drawRects(const QRect*, int) override { ++shapes; }
};

class CountingDevice final : public QPaintDevice {
public:
    CountingEngine engine;

    QPaintEngine* paintEngine() const override { return const_cast<CountingEngine*>(&engine); }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
            return 64;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return static_cast<int>(devicePixelRatioFScale());
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return 0;
        default:
            return 96;
        }
    }
};

// The indicator's own painting, without the window background a render adds.
void paintOnto(BusyIndicator& indicator, QPaintDevice& device) {
    QPainter painter(&device);
    indicator.render(&painter, QPoint(), QRegion(), QWidget::RenderFlags());
}

QImage rendered(BusyIndicator& indicator) {
    QImage image(indicator.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    indicator.render(&painter);
    painter.end();
    return image;
}

// How many pixels lean towards the colour more than towards white.
int pixelsOf(const QImage& image, QColor colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const auto distance = [&pixel](QColor to) {
                return std::abs(pixel.red() - to.red()) + std::abs(pixel.green() - to.green()) +
                       std::abs(pixel.blue() - to.blue());
            };
            count += distance(colour) < distance(Qt::white) ? 1 : 0;
        }
    }
    return count;
}

TEST(BusyIndicatorTest, EachStepCopiesAPositionDrawnBefore) {
    BusyIndicator indicator;
    indicator.resize(18, 18);
    CountingDevice first;
    paintOnto(indicator, first);
    // The first showing draws its position, off this device, and copies it.
    EXPECT_EQ(first.engine.shapes, 0);
    EXPECT_EQ(first.engine.images, 1);

    CountingDevice later;
    for (int step = 0; step < 5; ++step) {
        paintOnto(indicator, later);
    }
    EXPECT_EQ(later.engine.shapes, 0);
    EXPECT_EQ(later.engine.images, 5);
}

TEST(BusyIndicatorTest, APositionIsDrawnAgainForANewColourOrSize) {
    struct Case {
        const char* name;
        QSize before;
        QColor beforeColour;
        QSize after;
        QColor afterColour;
    };
    const Case cases[] = {
        {"new colour", QSize(18, 18), Qt::red, QSize(18, 18), Qt::blue},
        {"larger", QSize(12, 12), Qt::red, QSize(36, 36), Qt::red},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BusyIndicator indicator;
        QPalette palette = indicator.palette();
        palette.setColor(QPalette::WindowText, test.beforeColour);
        indicator.setPalette(palette);
        indicator.resize(test.before);
        const int before = pixelsOf(rendered(indicator), test.beforeColour);
        EXPECT_GT(before, 0);

        palette.setColor(QPalette::WindowText, test.afterColour);
        indicator.setPalette(palette);
        indicator.resize(test.after);
        const QImage image = rendered(indicator);
        EXPECT_EQ(image.size(), test.after);
        if (test.afterColour != test.beforeColour) {
            EXPECT_EQ(pixelsOf(image, test.beforeColour), 0);
            EXPECT_GT(pixelsOf(image, test.afterColour), 0);
        } else {
            // The ring spans the larger square: a drawing of the small one would cover less.
            EXPECT_GT(pixelsOf(image, test.afterColour), before * 2);
        }
    }
}

} // namespace
} // namespace vuvo
