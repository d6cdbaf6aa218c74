#include "VuvoVuvad/platform/ProcessUtilities.h"

#include "VuvoVuvad/platform/Installation.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace vuvo {

bool makeNonDumpable() {
    const struct rlimit noCoreFile {};
    const bool limited = ::setrlimit(RLIMIT_CORE, &noCoreFile) == 0;
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}

bool isDebuggerAttached() {
    return isDebuggerAttached(QStringLiteral("/proc/self/status"));
}

bool isDebuggerAttached(const QString& processStatusPath) {
    // std::ifstream rather than QFile: /proc files report a size of 0.
    std::ifstream status(QFile::encodeName(processStatusPath).toStdString());
    if (!status) {
        return false;
    }
    constexpr std::string_view field = "TracerPid:";
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(field)) {
            continue;
        }
        const QString value = QString::fromLatin1(line.substr(field.size())).trimmed();
        bool ok = false;
        const qlonglong tracer = value.toLongLong(&ok);
        return ok && tracer != 0;
    }
    return false;
}

bool startDetachedProcess(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

QStringList relaunchArguments(const QString& executable) {
    // With "sh -c script name path", the script sees name as $0 (used in the shell's own messages)
    // and path as $1.
    return {
        QStringLiteral("-c"),
        QStringLiteral("sleep 1; exec \"$1\""),
        QStringLiteral("vuvovuvad-relaunch"),
        executable,
    };
}

void relaunch(const ProcessLauncher& launch) {
    // A per-user install starts the version `current` points at, which an update may just have
    // switched to; anything else starts this executable again.
    const QString executable = Installation::relaunchExecutable(
        QCoreApplication::applicationFilePath(), qEnvironmentVariable("HOME"));
    // Whether the new copy could be started or not, this one ends: the user asked for a restart,
    // and staying up would leave nothing to tell them what failed.
    if (launch) {
        (void)launch(QStringLiteral("/bin/sh"), relaunchArguments(executable));
    }
    QCoreApplication::quit();
}

} // namespace vuvo
