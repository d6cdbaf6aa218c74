#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// Process-level helpers: the debugger check, keeping the process out of core dumps and restarting
// the application.
namespace vuvo {

// Makes this process non-dumpable, for its whole life: a crash writes no core file (which would
// hold the session's tokens and message texts), and other processes of the same user can no
// longer attach to it or read its memory. Also sets the core file size limit to 0, which the
// crash handlers honour where the system dumps even non-dumpable processes for root. Call first
// thing at start, before a secret is in memory. False when the system refused.
bool makeNonDumpable();

// True when a tracer (a debugger, strace) is attached to this process: the "TracerPid" of
// /proc/self/status is not 0. A status that cannot be read or parsed answers false.
bool isDebuggerAttached();
// The same test on a given status file.
bool isDebuggerAttached(const QString& processStatusPath);

// Starts program with arguments as a detached process; false when it could not be started.
using ProcessLauncher = std::function<bool(const QString& program, const QStringList& arguments)>;

// The launcher relaunch() uses unless told otherwise (QProcess::startDetached).
bool startDetachedProcess(const QString& program, const QStringList& arguments);

// The arguments of "/bin/sh" that run executable after a one-second pause. The path travels as a
// positional parameter of the script and never becomes part of its text, so no character in it is
// interpreted by the shell.
QStringList relaunchArguments(const QString& executable);

// Starts a new copy of this executable (QCoreApplication::applicationFilePath()) once this one has
// had a second to exit, then quits the event loop. The pause lets the new copy's single-instance
// check find this one gone. A launch failure is ignored: the application quits either way. Call on
// the main thread.
void relaunch(const ProcessLauncher& launch = startDetachedProcess);

} // namespace vuvo
