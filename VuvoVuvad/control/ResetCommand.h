#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>
#include <optional>

namespace vuvo {

// `vuvovuvad --reset [--yes]`: the way out before the program is removed. It asks on the terminal
// before anything goes (unless --yes), refuses without a terminal and without --yes, stops the
// running copy, then runs AgentReset (which signs out by deleting the session from the keychain)
// and prints what it removed, one line each. The backend has no call that ends a session, so
// there is nothing to revoke there; the refresh token goes with the keychain item.
//
// A running copy is stopped rather than refused: the person asked for everything to go, and the
// copy would otherwise write its settings and log again behind the reset.
class ResetCommand {
public:
    struct Streams {
        std::FILE* input = stdin;
        std::FILE* output = stdout;
        std::FILE* error = stderr;
        // Whether the input is a terminal a person answers on; by default isatty(input).
        std::optional<bool> interactive;
    };

    // Whether the arguments (program name first) ask for a reset.
    static bool isResetCommand(const QStringList& arguments);

    // Runs the command to its end and returns the exit status: 0 when everything went, 1 when
    // something stayed, the person said no or a running copy would not stop, 2 for a command line
    // that does not parse or that needs --yes. socketPath: empty means
    // SingleInstance::defaultSocketPath().
    static int run(const QStringList& arguments, const QString& socketPath = {});
    static int run(const QStringList& arguments, const QString& socketPath, Streams streams);

    // How long a running copy may take to stop after --quit.
    static constexpr int stopSeconds = 20;
};

} // namespace vuvo
