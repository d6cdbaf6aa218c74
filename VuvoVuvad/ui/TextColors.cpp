#include "VuvoVuvad/ui/TextColors.h"

#include <QPalette>
#include <QWidget>

namespace vuvo::TextColors {

namespace {

QColor mixed(const QColor& from, const QColor& toward, double amount) {
    return QColor::fromRgbF(
        static_cast<float>(from.redF() + (toward.redF() - from.redF()) * amount),
        static_cast<float>(from.greenF() + (toward.greenF() - from.greenF()) * amount),
        static_cast<float>(from.blueF() + (toward.blueF() - from.blueF()) * amount));
}

} // namespace

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor color(Tone tone, const QPalette& palette) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor background = palette.color(QPalette::Window);
    const bool dark = isDark(palette);
    switch (tone) {
    case Tone::secondary:
        return mixed(text, background, 0.35);
    case Tone::tertiary:
        return mixed(text, background, 0.5);
    case Tone::quaternary:
        return mixed(text, background, 0.82);
    case Tone::red:
        return dark ? QColor(0xff, 0x6b, 0x61) : QColor(0xc4, 0x1e, 0x1e);
    case Tone::green:
        return dark ? QColor(0x30, 0xd1, 0x58) : QColor(0x1e, 0x8a, 0x3c);
    case Tone::blue:
        return dark ? QColor(0x4d, 0xa3, 0xff) : QColor(0x0b, 0x5c, 0xd5);
    case Tone::orange:
        return dark ? QColor(0xff, 0xa6, 0x3d) : QColor(0xb8, 0x5a, 0x00);
    }
    return text;
}

void apply(QWidget& widget, Tone tone) {
    QPalette palette = widget.palette();
    const QColor shade = color(tone, palette);
    palette.setColor(QPalette::WindowText, shade);
    palette.setColor(QPalette::Text, shade);
    widget.setPalette(palette);
}

} // namespace vuvo::TextColors
