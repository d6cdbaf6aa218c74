#include "VuvoVuvad/runtime/TerminalText.h"
#include "tests/app/support/PrintQString.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <string>
#include <vector>

namespace vuvo {
namespace {

using TerminalText::LineBreaks;

struct Case {
    std::string name;
    QString text;
    QString kept;    // with LineBreaks::keep
    QString escaped; // with LineBreaks::escape
};

std::vector<Case> cases() {
    return {
        {"plain text passes", QStringLiteral("Scan done: 12 messages."),
         QStringLiteral("Scan done: 12 messages."), QStringLiteral("Scan done: 12 messages.")},
        {"an empty text stays empty", QString(), QString(), QString()},
        {"escape sequences lose their escape", QStringLiteral("\x1b[2J\x1b]0;owned\x07"),
         QStringLiteral("\\x1b[2J\\x1b]0;owned\\x07"),
         QStringLiteral("\\x1b[2J\\x1b]0;owned\\x07")},
        {"a line feed is kept or escaped", QStringLiteral("one\ntwo"), QStringLiteral("one\ntwo"),
         QStringLiteral("one\\ntwo")},
        {"a carriage return never returns", QStringLiteral("safe\roverwritten"),
         QStringLiteral("safe\\roverwritten"), QStringLiteral("safe\\roverwritten")},
        {"a tab is shown", QStringLiteral("a\tb"), QStringLiteral("a\\tb"),
         QStringLiteral("a\\tb")},
        {"NUL and the other C0 controls", QString(QChar(0)) + QStringLiteral("\x01\x08\x1f"),
         QStringLiteral("\\x00\\x01\\x08\\x1f"), QStringLiteral("\\x00\\x01\\x08\\x1f")},
        {"DEL", QStringLiteral("a\x7f"), QStringLiteral("a\\u007f"), QStringLiteral("a\\u007f")},
        {"the C1 controls, CSI among them", QStringLiteral("\u0080x\u009b31m\u009f"),
         QStringLiteral("\\u0080x\\u009b31m\\u009f"), QStringLiteral("\\u0080x\\u009b31m\\u009f")},
        {"the bidirectional overrides and isolates",
         QStringLiteral("\u202agood\u202b\u202c\u202d\u202etxt.exe\u2066\u2067\u2068\u2069"),
         QStringLiteral(
             "\\u202agood\\u202b\\u202c\\u202d\\u202etxt.exe\\u2066\\u2067\\u2068\\u2069"),
         QStringLiteral(
             "\\u202agood\\u202b\\u202c\\u202d\\u202etxt.exe\\u2066\\u2067\\u2068\\u2069")},
        {"their neighbours are text", QStringLiteral(" ~\u00a0\u00e9\u2029\u202f\u2065\u206a"),
         QStringLiteral(" ~\u00a0\u00e9\u2029\u202f\u2065\u206a"),
         QStringLiteral(" ~\u00a0\u00e9\u2029\u202f\u2065\u206a")},
        {"a backslash and text beyond the basic plane stay", QStringLiteral("C:\\x \U0001F600"),
         QStringLiteral("C:\\x \U0001F600"), QStringLiteral("C:\\x \U0001F600")},
    };
}

TEST(TerminalTextTest, EscapesWhatSteersATerminal) {
    for (const Case& testCase : cases()) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(TerminalText::escapeControls(testCase.text, LineBreaks::keep), testCase.kept);
        EXPECT_EQ(TerminalText::escapeControls(testCase.text, LineBreaks::escape),
                  testCase.escaped);
    }
}

// The JSON writer leaves DEL, C1 and the bidirectional controls raw; escaped afterwards, the
// document is still valid JSON and reads back to the same text.
TEST(TerminalTextTest, JSONStaysJSONWithTheSameValues) {
    for (const Case& testCase : cases()) {
        SCOPED_TRACE(testCase.name);
        const QByteArray written =
            QJsonDocument(QJsonArray{testCase.text}).toJson(QJsonDocument::Indented);
        const QString shown =
            TerminalText::escapeControls(QString::fromUtf8(written), LineBreaks::keep);
        QJsonParseError error{};
        const QJsonDocument read = QJsonDocument::fromJson(shown.toUtf8(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << shown.toStdString();
        EXPECT_EQ(read.array().at(0).toString(), testCase.text);
        EXPECT_EQ(TerminalText::escapeControls(shown, LineBreaks::keep), shown);
    }
}

} // namespace
} // namespace vuvo
