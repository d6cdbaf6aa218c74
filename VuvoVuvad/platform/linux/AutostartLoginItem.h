#pragma once

#include "VuvoVuvad/platform/LoginItem.h"

#include <QByteArray>
#include <QString>

namespace vuvo {

// The login item as an XDG autostart entry: a desktop entry file named after the application
// identifier in the user's autostart folder. The desktop session runs every entry of that folder
// at login; removing the file undoes it.
class AutostartLoginItem final : public LoginItem {
public:
    // executablePath: the program the entry starts; empty means the running program
    // (QCoreApplication::applicationFilePath(), read when the entry is written).
    // autostartDirectory: empty means defaultAutostartDirectory().
    explicit AutostartLoginItem(QString executablePath = {}, QString autostartDirectory = {});

    // Writes the entry atomically, readable by the user only. False when it cannot be written.
    bool registerLoginItem() override;
    // Removes the entry; an entry that is not there counts as removed.
    bool unregisterLoginItem() override;
    bool isRegistered() const override;
    // entryPath()
    QString location() const override { return entryPath(); }

    const QString& autostartDirectory() const noexcept { return m_autostartDirectory; }
    // <autostart directory>/<application identifier>.desktop
    QString entryPath() const;

    // $XDG_CONFIG_HOME/autostart; ~/.config/autostart when XDG_CONFIG_HOME is unset, empty or
    // not an absolute path.
    static QString defaultAutostartDirectory();
    // The entry's content for the given program.
    static QByteArray desktopEntry(const QString& executablePath);
    // The value of the entry's Exec key that starts `executablePath` with no arguments, quoted
    // and escaped so that the session hands over the path unchanged whatever it contains.
    static QString execValue(const QString& executablePath);

private:
    QString executable() const;

    QString m_executablePath;
    QString m_autostartDirectory;
};

} // namespace vuvo
