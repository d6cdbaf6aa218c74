#pragma once

#include "VuvoVuvad/ui/Typography.h"

#include <QColor>
#include <QString>

class QFrame;
class QLabel;
class QPalette;
class QPushButton;
class QToolButton;
class QWidget;

namespace vuvo {

// The small pieces the status panel is built of, and the few colours its texts take, derived
// from the widget's palette so that a light and a dark desktop both read well.
namespace PanelWidgets {

// How a text stands out from the ordinary window text.
enum class Tone {
    primary,   // the window text
    secondary, // explanations and secondary lines: the window text, faded
    error,     // a failure to read: red
    warning,   // what blocks collection: orange
};

QColor color(Tone tone, const QPalette& palette);
// The fill of a prompt's rounded background: the window text, faint.
QColor promptFill(const QPalette& palette);

// Gives the widget's text the tone and remembers it, so that applyTones() can give it again
// after the palette changed.
void setTone(QWidget& widget, Tone tone);
// Gives every widget under `root` with a remembered tone its colour from the current palette.
void applyTones(QWidget& root);

// A label in the style and tone; explanations wrap instead of being cut off.
QLabel* label(Typography::Style style, Tone tone, const QString& objectName, QWidget* parent,
              bool wraps);
// A label as label() makes it, in bold.
QLabel* boldLabel(Typography::Style style, const QString& objectName, QWidget* parent);
// A prompt's small push button.
QPushButton* smallButton(const QString& text, const QString& objectName, QWidget* parent);
// A button without a frame of its own (until the pointer is over it), in the body style.
QToolButton* borderlessButton(const QString& text, const QString& objectName, QWidget* parent);
// A thin horizontal line between sections.
QFrame* divider(QWidget* parent);

} // namespace PanelWidgets

} // namespace vuvo
