#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace vuvo {

// The command line of a copy of the agent started to control the running one ("vuvovuvad
// --status"): which arguments make a command, the command they make, and running it against the
// running copy. A command travels as a JSON object, {"command": name} plus its value where it has
// one: {"command": "status", "showAccount": true}, {"command": "mode", "mode": "withBodies"},
// {"command": "scope", "scope": "allThreads"}, {"command": "source", "source": "/abs/path"} (or
// "default", or no "source" to show it), {"command": "device", "device": "name"}. The names are
// those of the options without the dashes; "help" is never sent, it is answered in place with
// usage(). A source path is made absolute here, against this copy's working directory, which the
// running one does not share.
class ControlCommands {
public:
    // The key every command carries, and the keys of the values some carry.
    static constexpr const char* commandKey = "command";
    static constexpr const char* showAccountKey = "showAccount";
    static constexpr const char* modeKey = "mode";
    static constexpr const char* scopeKey = "scope";
    static constexpr const char* sourceKey = "source";
    static constexpr const char* deviceKey = "device";
    // The value of --source that goes back to the database at its usual place.
    static constexpr const char* defaultSource = "default";

    // Whether these arguments (program name first) ask for a command rather than for the agent:
    // some argument after the program name is an option ("--…"). A sign-in callback URL is not.
    static bool isControlCommand(const QStringList& arguments);

    // The command the arguments (program name first) give; none, with a finished sentence in
    // `error` when one is given, for an unknown option, a missing or unknown value, more than one
    // command, or anything else on the line.
    static std::optional<QJsonObject> parse(const QStringList& arguments, QString* error);

    // The options, one a line, as --help prints them.
    static QString usage(const QString& programName = QStringLiteral("vuvovuvad"));

    // Runs a control command line to its end, printing the answer to standard output and
    // standard error, and returns the exit status for the process: the running copy's status, 0
    // for help, 1 for a command line that does not parse or when no copy is running (with "Vuvo
    // Vuvad is not running."). socketPath: empty means SingleInstance::defaultSocketPath().
    static int run(const QStringList& arguments, const QString& socketPath = {});

    // The text printed when no copy is running.
    static QString notRunningMessage();
};

} // namespace vuvo
