#include "VuvoVuvad/control/ResetCommand.h"

#include "VuvoVuvad/app/AgentReset.h"
#include "VuvoVuvad/app/ResetError.h"
#include "VuvoVuvad/config/Configuration.h"
#include "VuvoVuvad/control/ControlCommands.h"
#include "VuvoVuvad/platform/KeychainStore.h"
#include "VuvoVuvad/platform/LoginItem.h"
#include "VuvoVuvad/platform/Platform.h"
#include "VuvoVuvad/platform/SingleInstance.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "VuvoVuvad/runtime/TerminalText.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QJsonObject>
#include <QThread>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vuvo {

namespace {

void printLine(std::FILE* stream, const QString& text) {
    const QString shown = TerminalText::escapeControls(text, TerminalText::LineBreaks::keep);
    std::fputs(shown.toUtf8().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Whether a copy holds the single-instance lock beside `socketPath`. The lock is only tried, and
// given back at once when it was free.
bool isRunning(const QString& socketPath) {
    const int descriptor =
        ::open(QFile::encodeName(SingleInstance::lockPath(socketPath)).constData(),
               O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        return false;
    }
    const bool held = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return held;
}

// Tells the running copy to quit, then waits for its lock. Its answer is not shown: the reset says
// in its own words what happened. The copy is not signed out first: the reset deletes the session
// itself and can then say so.
bool stopRunningCopy(const QString& socketPath) {
    const SingleInstance::OutputHandler quiet = [](const QString&, bool) {};
    SingleInstance::sendCommand(
        socketPath,
        QJsonObject{{QLatin1StringView(ControlCommands::commandKey), QStringLiteral("quit")}},
        quiet);
    for (int tenth = 0; tenth < ResetCommand::stopSeconds * 10; ++tenth) {
        if (!isRunning(socketPath)) {
            return true;
        }
        QThread::msleep(100);
    }
    return !isRunning(socketPath);
}

QString readAnswer(std::FILE* input) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, input) == nullptr) {
        return {};
    }
    return QString::fromLocal8Bit(line).trimmed();
}

struct Outcome {
    QStringList removed;
    std::optional<QString> error;
};

// QCoro::waitFor never returns from a task that throws: the failure comes back as a value.
QCoro::Task<Outcome> runReset(AgentReset* reset) {
    Outcome outcome;
    try {
        outcome.removed = co_await reset->run();
    } catch (const ResetError& error) {
        outcome.removed = error.removed();
        outcome.error = describe(error);
    } catch (const std::exception& error) {
        outcome.error = describe(error);
    }
    co_return outcome;
}

} // namespace

bool ResetCommand::isResetCommand(const QStringList& arguments) {
    return arguments.mid(1).contains(QStringLiteral("--reset"));
}

int ResetCommand::run(const QStringList& arguments, const QString& socketPath) {
    return run(arguments, socketPath, Streams{});
}

int ResetCommand::run(const QStringList& arguments, const QString& socketPathGiven,
                      Streams streams) {
    bool yes = false;
    for (const QString& argument : arguments.mid(1)) {
        if (argument == u"--yes") {
            yes = true;
        } else if (argument != u"--reset") {
            printLine(streams.error,
                      QStringLiteral("--reset takes only --yes (not \"%1\").").arg(argument));
            return 2;
        }
    }
    const QString name = Configuration::displayName();
    if (!yes) {
        const bool interactive =
            streams.interactive.value_or(::isatty(::fileno(streams.input)) == 1);
        if (!interactive) {
            printLine(streams.error,
                      QStringLiteral("--reset asks before it removes anything, and there is no "
                                     "terminal to ask on; run it with --yes to reset without "
                                     "asking."));
            return 2;
        }
        printLine(streams.output,
                  QStringLiteral("This signs %1 out and removes its keychain items, settings, "
                                 "cursors, logs, private copies and login item. Your address book "
                                 "folder, Messages database and backups stay.")
                      .arg(name));
        std::fputs("Type \"yes\" to reset: ", streams.output);
        std::fflush(streams.output);
        if (readAnswer(streams.input) != u"yes") {
            printLine(streams.output, QStringLiteral("Nothing was removed."));
            return 1;
        }
    }

    const QString socketPath =
        socketPathGiven.isEmpty() ? SingleInstance::defaultSocketPath() : socketPathGiven;
    if (isRunning(socketPath)) {
        if (!stopRunningCopy(socketPath)) {
            printLine(streams.error, QStringLiteral("The running copy of %1 did not stop within "
                                                    "%2 s; nothing was removed. Quit it and run "
                                                    "--reset again.")
                                         .arg(name)
                                         .arg(stopSeconds));
            return 1;
        }
        printLine(streams.output, QStringLiteral("Stopped the running copy."));
    }

    const QString identifier = Configuration::applicationIdentifier();
    const QString service = KeychainStore::sessionService(identifier);
    KeychainStore keychain(service);
    const std::unique_ptr<LoginItem> loginItem = Platform::makeLoginItem();
    AgentReset reset(keychain, service, *loginItem, AgentReset::Locations::standard(identifier));
    const Outcome outcome = QCoro::waitFor(runReset(&reset));

    for (const QString& line : outcome.removed) {
        printLine(streams.output, line);
    }
    if (outcome.error) {
        printLine(streams.error, *outcome.error);
        return 1;
    }
    if (outcome.removed.isEmpty()) {
        printLine(streams.output, QStringLiteral("Nothing of %1 was left to remove.").arg(name));
    }
    printLine(streams.output, QStringLiteral("%1 has been reset.").arg(name));
    return 0;
}

} // namespace vuvo
