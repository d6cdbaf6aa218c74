#include "VuvoVuvad/platform/Installation.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace vuvo {
namespace {

const QString debianExecutable = QStringLiteral("/usr/bin/vuvovuvad");

bool dpkgOwns(const QString& path) {
    const QString dpkg = QStandardPaths::findExecutable(QStringLiteral("dpkg"));
    if (dpkg.isEmpty()) {
        return false;
    }
    QProcess query;
    query.start(dpkg, {QStringLiteral("-S"), path});
    if (!query.waitForFinished(10000)) {
        query.kill();
        query.waitForFinished(1000);
        return false;
    }
    return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0;
}

} // namespace

QString Installation::perUserRoot(const QString& home) {
    return QDir::cleanPath(home + QStringLiteral("/.local/lib/vuvovuvad"));
}

Installation Installation::detect(const QString& executable, const QString& home,
                                  const PackageQuery& ownedByPackage) {
    if (!home.isEmpty() && QDir::isAbsolutePath(home)) {
        // Compared with the home folder's own links resolved, as /proc/self/exe gives them.
        const QString resolvedHome = QFileInfo(home).canonicalFilePath();
        const QString root = perUserRoot(resolvedHome.isEmpty() ? home : resolvedHome);
        // <root>/<version>/bin/vuvovuvad, compared as text: the folders need not exist.
        const QString path = QDir::cleanPath(executable);
        const QString prefix = root + u'/';
        const QStringList rest =
            path.startsWith(prefix) ? path.mid(prefix.size()).split(u'/') : QStringList();
        if (rest.size() == 3 && rest[1] == QStringLiteral("bin") &&
            rest[2] == QStringLiteral("vuvovuvad") && !rest[0].isEmpty() &&
            rest[0] != QStringLiteral("current") && rest[0] != QStringLiteral("current.new") &&
            !rest[0].endsWith(QStringLiteral(".partial"))) {
            return Installation{Kind::perUser, perUserRoot(home)};
        }
    }
    if (executable == debianExecutable && ownedByPackage && ownedByPackage(executable)) {
        return Installation{Kind::debianPackage, {}};
    }
    return Installation{};
}

Installation Installation::detect() {
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return detect(executable, qEnvironmentVariable("HOME"), dpkgOwns);
}

QString Installation::relaunchExecutable(const QString& executable, const QString& home) {
    const Installation installation = detect(executable, home, {});
    if (installation.kind != Kind::perUser) {
        return executable;
    }
    const QString current = installation.root + QStringLiteral("/current/bin/vuvovuvad");
    const QFileInfo target(current);
    return target.exists() && target.isExecutable() ? target.canonicalFilePath() : executable;
}

QString Installation::packageFormat() const {
    switch (kind) {
    case Kind::perUser:
        return QStringLiteral("tar.gz");
    case Kind::debianPackage:
        return QStringLiteral("deb");
    case Kind::none:
        break;
    }
    return {};
}

QString Installation::cannotInstallReason() const {
    if (kind != Kind::none) {
        return {};
    }
    return QStringLiteral("This copy of Vuvo Vuvad was not installed from its package or into "
                          "your home folder, so it cannot replace itself; install the new "
                          "version the way this copy was put in place.");
}

} // namespace vuvo
