// Feeds arbitrary bytes to both ends of the control socket and to the command line that fills it:
// the running copy's reading of a request line (activate, a callback URL, a command's JSON), the
// later copy's reading of an answer line ("out"/"err" and a JSON string), and the parsing of a
// command line (NUL bytes separate the arguments). None may crash; whatever reads must read the
// same again after it is written the way the other end writes it, every written line must stay
// one line, and no text shown on a terminal may keep a control character.
#include "VuvoVuvad/control/ControlCommands.h"
#include "VuvoVuvad/platform/ControlReply.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "VuvoVuvad/runtime/TerminalText.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

using vuvo::ControlReply;
using vuvo::SingleInstance;
using vuvo::TerminalText::LineBreaks;

// A broken promise is a finding; the line tells which.
void require(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "requirement on line %d does not hold\n", line);
        std::abort();
    }
}

bool isOneLine(const QByteArray& line) {
    return !line.contains('\n') && !line.contains('\r');
}

// What a terminal is shown: nothing that steers it, and a line break only where one is kept.
void requireShowable(const QString& text) {
    for (const LineBreaks lineBreaks : {LineBreaks::keep, LineBreaks::escape}) {
        const QString shown = vuvo::TerminalText::escapeControls(text, lineBreaks);
        for (const QChar character : shown) {
            const char16_t c = character.unicode();
            require(c == u'\n'
                        ? lineBreaks == LineBreaks::keep
                        : c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !(c >= 0x202A && c <= 0x202E) &&
                              !(c >= 0x2066 && c <= 0x2069));
        }
        // Escaping what is escaped changes nothing.
        require(vuvo::TerminalText::escapeControls(shown, lineBreaks) == shown);
    }
}

// The request a later copy sends for a command, as sendCommand() writes it.
QByteArray commandLine(const QJsonObject& command) {
    return QByteArrayLiteral("command ") + QJsonDocument(command).toJson(QJsonDocument::Compact);
}

void checkRequest(const QByteArray& line) {
    const SingleInstance::Request request = SingleInstance::decodeRequest(line);
    switch (request.kind) {
    case SingleInstance::Request::Kind::activate:
        require(line == "activate");
        break;
    case SingleInstance::Request::Kind::callback: {
        require(request.callback.isValid());
        require(request.callback.scheme().compare(u"vuvovuvad", Qt::CaseInsensitive) == 0);
        // The hand-off writes the URL fully encoded: one line that reads back as the same URL.
        const QByteArray again =
            QByteArrayLiteral("callback ") + request.callback.toEncoded(QUrl::FullyEncoded);
        require(isOneLine(again));
        const SingleInstance::Request reread = SingleInstance::decodeRequest(again);
        require(reread.kind == SingleInstance::Request::Kind::callback);
        require(reread.callback == request.callback);
        break;
    }
    case SingleInstance::Request::Kind::command:
        require(line.startsWith("command "));
        if (request.command) {
            const QByteArray again = commandLine(*request.command);
            require(isOneLine(again));
            const SingleInstance::Request reread = SingleInstance::decodeRequest(again);
            require(reread.kind == SingleInstance::Request::Kind::command);
            require(reread.command == request.command);
        }
        break;
    case SingleInstance::Request::Kind::unknown:
        require(line != "activate" && !line.startsWith("command "));
        break;
    }
}

void checkAnswerLine(const QByteArray& line) {
    const std::optional<ControlReply::Line> decoded = ControlReply::decodeLine(line);
    if (decoded) {
        const QByteArray again = ControlReply::encodeLine(decoded->text, decoded->isError);
        require(isOneLine(again));
        const std::optional<ControlReply::Line> reread = ControlReply::decodeLine(again);
        require(reread && reread->text == decoded->text && reread->isError == decoded->isError);
        requireShowable(decoded->text);
    }
}

// Any text the running copy prints reaches the later copy unchanged, on one line.
void checkAnswerText(const QString& text) {
    for (const bool isError : {false, true}) {
        const QByteArray line = ControlReply::encodeLine(text, isError);
        require(isOneLine(line));
        const std::optional<ControlReply::Line> decoded = ControlReply::decodeLine(line);
        require(decoded && decoded->text == text && decoded->isError == isError);
    }
    requireShowable(text);
}

void checkCommandLine(const QByteArray& bytes) {
    QStringList arguments{QStringLiteral("vuvovuvad")};
    for (const QByteArray& argument : bytes.split('\0')) {
        arguments.append(QString::fromLocal8Bit(argument));
    }
    QString error;
    const std::optional<QJsonObject> command = vuvo::ControlCommands::parse(arguments, &error);
    if (!command) {
        require(!error.isEmpty() && error.endsWith(u'.'));
        requireShowable(error);
        return;
    }
    // Only options make a command, and every command has its name.
    require(vuvo::ControlCommands::isControlCommand(arguments));
    const QJsonValue name = command->value(QLatin1StringView(vuvo::ControlCommands::commandKey));
    require(name.isString() && !name.toString().isEmpty());
    if (name.toString() == u"help") {
        return;
    }
    // As handed over and read by the running copy.
    const QByteArray line = commandLine(*command);
    require(isOneLine(line));
    const SingleInstance::Request request = SingleInstance::decodeRequest(line);
    require(request.kind == SingleInstance::Request::Kind::command);
    require(request.command == command);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // The readers get one line each, as the line readers cut them.
    for (const QByteArray& line : bytes.split('\n')) {
        checkRequest(line);
        checkAnswerLine(line);
    }
    checkAnswerText(QString::fromUtf8(bytes));
    checkCommandLine(bytes);
    return 0;
}
