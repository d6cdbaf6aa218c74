#pragma once

#include "VuvoVuvad/platform/Installation.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>

namespace vuvo {

// Puts a verified package in place for how this copy was installed (Installation):
//
// - per-user: the archive (one top folder vuvovuvad-<version>/ holding the install tree) is
//   listed first (every entry inside that folder, no ".." and no absolute path), unpacked into
//   <root>/<version>.partial, renamed to <root>/<version>, and `current` is switched to it by
//   making current.new and renaming it over current: one rename(2), so a copy started at any
//   moment finds either the old or the new version whole. The previous version stays beside it.
// - Debian package: `pkexec apt-get install --yes ./<file>.deb` in the package's folder, an
//   argument vector and never a shell line; polkit asks the person for the right to do it.
//
// A failure at any step throws InstallError and leaves `current`, and so the running version,
// as it was.
class UpdateInstaller {
public:
    // Runs program with arguments in a working folder; returns its exit code, or -1 when it could
    // not be started or crashed. Production: QProcess, awaited without blocking the main thread.
    using ProcessRunner = std::function<QCoro::Task<int>(QString program, QStringList arguments,
                                                         QString workingFolder)>;

    explicit UpdateInstaller(Installation installation, ProcessRunner runner = {});

    // Returns the executable of the installed version (what a restart starts).
    QCoro::Task<QString> install(QString packageFile, QString version);

    static QCoro::Task<int> runProcess(QString program, QStringList arguments,
                                       QString workingFolder);

private:
    QCoro::Task<QString> installPerUser(QString packageFile, QString version);
    QCoro::Task<QString> installDebianPackage(QString packageFile);

    Installation m_installation;
    ProcessRunner m_runner;
};

} // namespace vuvo
