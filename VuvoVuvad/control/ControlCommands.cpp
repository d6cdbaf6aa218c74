#include "VuvoVuvad/control/ControlCommands.h"

#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "VuvoVuvad/runtime/TerminalText.h"
#include "core/messages/CollectionMode.h"
#include "core/messages/ThreadScope.h"

#include <QFileInfo>
#include <array>
#include <cstdio>

namespace vuvo {

namespace {

// What an option's value is checked against. A source's value may be left out (to show it).
enum class Value { none, mode, scope, source, device };

struct Option {
    QLatin1StringView name; // the command's name: the option without its dashes
    Value value;
};

constexpr std::array options{
    Option{QLatin1StringView("status"), Value::none},
    Option{QLatin1StringView("sign-in"), Value::none},
    Option{QLatin1StringView("cancel-sign-in"), Value::none},
    Option{QLatin1StringView("sign-out"), Value::none},
    Option{QLatin1StringView("dismiss-account-notice"), Value::none},
    Option{QLatin1StringView("scan-now"), Value::none},
    Option{QLatin1StringView("pause"), Value::none},
    Option{QLatin1StringView("resume"), Value::none},
    Option{QLatin1StringView("rescan"), Value::none},
    Option{QLatin1StringView("allow-contacts"), Value::none},
    Option{QLatin1StringView("mode"), Value::mode},
    Option{QLatin1StringView("scope"), Value::scope},
    Option{QLatin1StringView("source"), Value::source},
    Option{QLatin1StringView("device"), Value::device},
    Option{QLatin1StringView("install-update"), Value::none},
    Option{QLatin1StringView("quit"), Value::none},
};

const Option* findOption(QStringView name) {
    for (const Option& option : options) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

QString choices(Value value) {
    switch (value) {
    case Value::mode:
        return QStringLiteral("metadataOnly or withBodies");
    case Value::scope:
        return QStringLiteral("knownContactsOnly or allThreads");
    case Value::source:
        return QStringLiteral("a database file, an iPhone backup folder, a folder of backups, or "
                              "default");
    case Value::device:
    case Value::none:
        break;
    }
    return QStringLiteral("the device's name or the name of its backup folder");
}

bool isValid(Value value, const QString& text) {
    const std::string utf8 = text.toStdString();
    switch (value) {
    case Value::mode:
        return tern::collectionModeFromString(utf8).has_value();
    case Value::scope:
        return tern::threadScopeFromString(utf8).has_value();
    case Value::source:
    case Value::device:
    case Value::none:
        break;
    }
    return !text.trimmed().isEmpty();
}

// What a value travels as: a source path made absolute, as this copy's working directory sees it.
QString sent(Value value, const QString& text) {
    if (value != Value::source || text == QLatin1StringView(ControlCommands::defaultSource)) {
        return text;
    }
    return QFileInfo(text).absoluteFilePath();
}

// Every line this prints may carry text from outside (the running copy's answer quotes backend
// errors): nothing in it may steer the terminal. Line breaks are the answer's own.
void printLine(std::FILE* stream, const QString& text) {
    const QString shown = TerminalText::escapeControls(text, TerminalText::LineBreaks::keep);
    std::fputs(shown.toUtf8().constData(), stream);
    std::fputc('\n', stream);
    // A sign-in prints its page and then waits: the line must show at once.
    std::fflush(stream);
}

QString helpHint() {
    return QStringLiteral(" Run with --help for the list of commands.");
}

} // namespace

bool ControlCommands::isControlCommand(const QStringList& arguments) {
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        if (arguments.at(index).startsWith(u"--") || arguments.at(index) == u"-h") {
            return true;
        }
    }
    return false;
}

std::optional<QJsonObject> ControlCommands::parse(const QStringList& arguments, QString* error) {
    const auto fail = [error](const QString& text) -> std::optional<QJsonObject> {
        if (error) {
            *error = text;
        }
        return std::nullopt;
    };
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        if (arguments.at(index) == u"--help" || arguments.at(index) == u"-h") {
            return QJsonObject{{QLatin1StringView(commandKey), QStringLiteral("help")}};
        }
    }

    const Option* chosen = nullptr;
    std::optional<QString> value;
    bool showAccount = false;
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        const QString& argument = arguments.at(index);
        if (!argument.startsWith(u"--")) {
            return fail(QStringLiteral("Unexpected argument \"%1\".").arg(argument) + helpHint());
        }
        const qsizetype equals = argument.indexOf(u'=');
        const QString name = argument.mid(2, equals < 0 ? -1 : equals - 2);
        const std::optional<QString> inlineValue =
            equals < 0 ? std::nullopt : std::optional<QString>(argument.mid(equals + 1));
        if (name == u"show-account") {
            if (inlineValue) {
                return fail(QStringLiteral("--show-account takes no value."));
            }
            showAccount = true;
            continue;
        }
        const Option* option = findOption(name);
        if (!option) {
            return fail(QStringLiteral("Unknown option --%1.").arg(name) + helpHint());
        }
        if (chosen) {
            return fail(QStringLiteral("Give one command at a time (--%1 and --%2).")
                            .arg(chosen->name, option->name));
        }
        chosen = option;
        if (option->value == Value::none) {
            if (inlineValue) {
                return fail(QStringLiteral("--%1 takes no value.").arg(name));
            }
            continue;
        }
        if (inlineValue) {
            value = *inlineValue;
        } else if (index + 1 < arguments.size() && !arguments.at(index + 1).startsWith(u"--")) {
            value = arguments.at(++index);
        } else if (option->value == Value::source) {
            // Alone, it shows the source in use.
            continue;
        } else {
            return fail(
                QStringLiteral("--%1 needs a value: %2.").arg(name, choices(option->value)));
        }
        if (!isValid(option->value, *value)) {
            if (option->value == Value::source || option->value == Value::device) {
                return fail(
                    QStringLiteral("--%1 needs a value: %2.").arg(name, choices(option->value)));
            }
            return fail(QStringLiteral("Unknown %1 \"%2\": use %3.")
                            .arg(name, *value, choices(option->value)));
        }
    }
    if (!chosen) {
        return fail(showAccount ? QStringLiteral("--show-account goes with --status.")
                                : QStringLiteral("No command given.") + helpHint());
    }
    if (showAccount && chosen->name != QLatin1StringView("status")) {
        return fail(QStringLiteral("--show-account goes with --status."));
    }

    QJsonObject command{{QLatin1StringView(commandKey), QString(chosen->name)}};
    if (chosen->name == QLatin1StringView("status")) {
        command.insert(QLatin1StringView(showAccountKey), showAccount);
    } else if (chosen->value != Value::none && value) {
        command.insert(QString(chosen->name), sent(chosen->value, *value));
    }
    return command;
}

QString ControlCommands::usage(const QString& programName) {
    return QStringLiteral(
               "Usage: %1 [command]\n"
               "\n"
               "Without a command, starts the agent (or brings the running one forward). With a\n"
               "command, hands it to the running agent, prints the answer and exits with its\n"
               "status.\n"
               "\n"
               "Commands:\n"
               "  --status [--show-account]  print the agent's state as one JSON object; the\n"
               "                             account's email address only with --show-account\n"
               "  --sign-in                  sign in through the browser and wait for the end\n"
               "  --cancel-sign-in           stop a sign-in that waits for the browser\n"
               "  --sign-out                 sign out\n"
               "  --dismiss-account-notice   take away the notice that the last sign-in reached\n"
               "                             another account than before\n"
               "  --scan-now                 scan now and print what the scan did\n"
               "  --rescan                   collect the whole history again, then scan\n"
               "  --pause                    pause collection\n"
               "  --resume                   resume collection\n"
               "  --allow-contacts           let the agent read the address book\n"
               "  --mode metadataOnly|withBodies\n"
               "                             what scans collect\n"
               "  --scope knownContactsOnly|allThreads\n"
               "                             which conversations scans collect\n"
               "  --source [PATH|default]    where the messages come from: a copy of a Mac's\n"
               "                             chat.db (its -wal and -shm files beside it), an\n"
               "                             iPhone backup folder or a folder of several\n"
               "                             backups; default: ~/Library/Messages/chat.db;\n"
               "                             without a value, what is in use\n"
               "  --device NAME              the device to read among the folder's backups, by\n"
               "                             its name or its backup folder's name\n"
               "  --install-update           download, verify and install the update a check\n"
               "                             found, then start the new version\n"
               "  --quit                     stop the running agent\n"
               "  --reset [--yes]            sign out, stop the agent and remove its keychain\n"
               "                             items, settings, logs and login item (asks first\n"
               "                             unless --yes); run it before uninstalling\n"
               "  --version                  print the version\n"
               "  --help                     print this text")
        .arg(programName);
}

QString ControlCommands::notRunningMessage() {
    return Configuration::displayName() + QStringLiteral(" is not running.");
}

int ControlCommands::run(const QStringList& arguments, const QString& socketPath) {
    QString error;
    const std::optional<QJsonObject> command = parse(arguments, &error);
    if (!command) {
        printLine(stderr, error);
        return 2;
    }
    if (command->value(QLatin1StringView(commandKey)).toString() == u"help") {
        const QString program = arguments.isEmpty() ? QStringLiteral("vuvovuvad")
                                                    : QFileInfo(arguments.first()).fileName();
        printLine(stdout, usage(program));
        return 0;
    }
    const std::optional<int> status = SingleInstance::sendCommand(
        socketPath.isEmpty() ? SingleInstance::defaultSocketPath() : socketPath, *command,
        [](const QString& line, bool isError) { printLine(isError ? stderr : stdout, line); });
    if (!status) {
        printLine(stderr, notRunningMessage());
        return 1;
    }
    return *status;
}

} // namespace vuvo
