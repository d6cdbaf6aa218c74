#pragma once

#include <QString>
#include <QStringView>

namespace vuvo {

// Text on its way to a terminal (standard output, standard error, the log's mirror) with the
// characters that steer a terminal instead of showing on it written out as escapes, so that text
// from outside (a backend's error message, a log line) cannot move the cursor, recolour, retitle
// or wipe the screen, or reorder what follows it.
//
// Escaped: the C0 controls (the line feed too, unless line breaks are kept), DEL, the C1 controls
// U+0080-U+009F and the bidirectional embeddings, overrides and isolates U+202A-U+202E and
// U+2066-U+2069. Below U+0020 they become "\n", "\r", "\t" or "\xHH"; from DEL on "\uHHHH", a
// JSON escape as well: a JSON writer escapes the C0 controls itself but leaves the others raw, so
// JSON text stays valid JSON with the same meaning after this. Everything else, the backslash
// included, is left as it is. Pure; any thread.
namespace TerminalText {

enum class LineBreaks {
    // A line feed ends a line, as the text means it to (a multi-line report).
    keep,
    // A line feed is shown as "\n": the text is meant as one line.
    escape,
};

QString escapeControls(QStringView text, LineBreaks lineBreaks);

} // namespace TerminalText

} // namespace vuvo
