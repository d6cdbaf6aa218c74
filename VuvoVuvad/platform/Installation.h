#pragma once

#include <QString>
#include <functional>

namespace vuvo {

// How this copy of the agent was installed, which decides how it can be updated:
//
// - a per-user install: the executable is ~/.local/lib/vuvovuvad/<version>/bin/vuvovuvad, one
//   folder per version beside the others, ~/.local/lib/vuvovuvad/current a symbolic link to the
//   version in use and ~/.local/bin/vuvovuvad a link to current/bin/vuvovuvad;
// - the Debian package: the executable is /usr/bin/vuvovuvad and dpkg knows the file;
// - anything else (a build folder, a copy placed by hand): nothing this program may replace.
struct Installation {
    enum class Kind { perUser, debianPackage, none };

    Kind kind = Kind::none;
    // The per-user install's folder (~/.local/lib/vuvovuvad); empty otherwise.
    QString root;

    // Whether dpkg lists the file as part of an installed package.
    using PackageQuery = std::function<bool(const QString& path)>;

    // This process: /proc/self/exe, $HOME and `dpkg -S`.
    static Installation detect();
    // The same decision for a given executable path (symbolic links resolved) and home folder.
    static Installation detect(const QString& executable, const QString& home,
                               const PackageQuery& ownedByPackage);

    // ~/.local/lib/vuvovuvad for that home folder.
    static QString perUserRoot(const QString& home);
    // The executable a restart should start: for a per-user install the version `current`
    // points at (which an update has just switched), else `executable` itself.
    static QString relaunchExecutable(const QString& executable, const QString& home);

    // The package format the feed offers for this kind: "tar.gz", "deb"; empty for none.
    QString packageFormat() const;
    // Why an update cannot be installed on this copy; empty when it can.
    QString cannotInstallReason() const;

    bool operator==(const Installation&) const = default;
};

} // namespace vuvo
