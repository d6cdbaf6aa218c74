#include "VuvoVuvad/runtime/TerminalText.h"

namespace vuvo::TerminalText {

namespace {

bool isBidiControl(char16_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool needsEscape(char16_t c, LineBreaks lineBreaks) {
    if (c == u'\n') {
        return lineBreaks == LineBreaks::escape;
    }
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || isBidiControl(c);
}

void appendHex(QString& out, unsigned value, int digits) {
    static constexpr char16_t hex[] = u"0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.append(QChar(hex[(value >> shift) & 0xF]));
    }
}

void appendEscape(QString& out, char16_t c) {
    switch (c) {
    case u'\n':
        out.append(u"\\n");
        return;
    case u'\r':
        out.append(u"\\r");
        return;
    case u'\t':
        out.append(u"\\t");
        return;
    default:
        break;
    }
    if (c < 0x20) {
        out.append(u"\\x");
        appendHex(out, c, 2);
    } else {
        out.append(u"\\u");
        appendHex(out, c, 4);
    }
}

} // namespace

QString escapeControls(QStringView text, LineBreaks lineBreaks) {
    // Every character escaped here is a single UTF-16 unit, so surrogate pairs pass untouched.
    QString out;
    out.reserve(text.size());
    for (const QChar character : text) {
        const char16_t c = character.unicode();
        if (needsEscape(c, lineBreaks)) {
            appendEscape(out, c);
        } else {
            out.append(character);
        }
    }
    return out;
}

} // namespace vuvo::TerminalText
