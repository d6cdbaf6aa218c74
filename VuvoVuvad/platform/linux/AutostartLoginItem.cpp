#include "VuvoVuvad/platform/linux/AutostartLoginItem.h"

#include "VuvoVuvad/config/Configuration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <utility>

namespace vuvo {

namespace {

// Characters that make the session's Exec parser split or interpret a word unless it is quoted.
constexpr QStringView reservedCharacters = u" \t\n\"'\\><~|&;$*?#()`";

bool needsQuoting(const QString& word) {
    if (word.isEmpty()) {
        return true;
    }
    for (const QChar character : word) {
        if (reservedCharacters.contains(character)) {
            return true;
        }
    }
    return false;
}

// One word of an Exec command line. Inside double quotes only ", `, $ and \ need a backslash.
QString quotedWord(const QString& word) {
    if (!needsQuoting(word)) {
        return word;
    }
    QString quoted = QStringLiteral("\"");
    for (const QChar character : word) {
        if (character == u'"' || character == u'`' || character == u'$' || character == u'\\') {
            quoted += u'\\';
        }
        quoted += character;
    }
    quoted += u'"';
    return quoted;
}

// The escapes every string value of a desktop entry goes through; the file reader undoes them
// before it looks at quotes, which is why a backslash of the quoting ends up doubled.
QString escapedValue(const QString& value) {
    QString escaped;
    escaped.reserve(value.size());
    for (qsizetype index = 0; index < value.size(); ++index) {
        const QChar character = value.at(index);
        if (character == u'\\') {
            escaped += QStringLiteral("\\\\");
        } else if (character == u'\n') {
            escaped += QStringLiteral("\\n");
        } else if (character == u'\t') {
            escaped += QStringLiteral("\\t");
        } else if (character == u'\r') {
            escaped += QStringLiteral("\\r");
        } else if (character == u' ' && index == 0) {
            escaped += QStringLiteral("\\s");
        } else {
            escaped += character;
        }
    }
    return escaped;
}

} // namespace

AutostartLoginItem::AutostartLoginItem(QString executablePath, QString autostartDirectory)
    : m_executablePath(std::move(executablePath))
    , m_autostartDirectory(autostartDirectory.isEmpty() ? defaultAutostartDirectory()
                                                        : std::move(autostartDirectory)) {}

bool AutostartLoginItem::registerLoginItem() {
    const QString program = executable();
    if (program.isEmpty() || !QDir().mkpath(m_autostartDirectory)) {
        return false;
    }
    const QByteArray content = desktopEntry(program);
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    // The temporary file takes the mode of an entry it replaces; the entry is the user's alone.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool AutostartLoginItem::unregisterLoginItem() {
    const QString path = entryPath();
    if (QFile::remove(path)) {
        return true;
    }
    const QFileInfo entry(path);
    return !entry.exists() && !entry.isSymLink();
}

bool AutostartLoginItem::isRegistered() const {
    return QFileInfo(entryPath()).isFile();
}

QString AutostartLoginItem::entryPath() const {
    return m_autostartDirectory + u'/' + Configuration::applicationIdentifier() +
           QStringLiteral(".desktop");
}

QString AutostartLoginItem::defaultAutostartDirectory() {
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString base = !configHome.isEmpty() && QDir::isAbsolutePath(configHome)
                             ? configHome
                             : QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/autostart"));
}

QByteArray AutostartLoginItem::desktopEntry(const QString& executablePath) {
    const QString name = Configuration::displayName();
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=") +
                          escapedValue(name) + QStringLiteral("\nExec=") +
                          execValue(executablePath) +
                          QStringLiteral("\n"
                                         "Terminal=false\n"
                                         "NoDisplay=true\n"
                                         "X-GNOME-Autostart-enabled=true\n");
    return entry.toUtf8();
}

QString AutostartLoginItem::execValue(const QString& executablePath) {
    QStringList words;
    if (executablePath.contains(u'%')) {
        // GLib looks for the program named by the first word before it turns "%%" back into
        // "%", so it would never find a program whose path holds one. The shell, which it finds,
        // receives the path as $0 and replaces itself with that program.
        words = {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("exec \"$0\""),
                 executablePath};
    } else {
        words = {executablePath};
    }
    QStringList quoted;
    for (const QString& word : std::as_const(words)) {
        quoted.append(quotedWord(word));
    }
    // A lone % starts a field code that the session would replace.
    QString line = quoted.join(u' ');
    line.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return escapedValue(line);
}

QString AutostartLoginItem::executable() const {
    if (!m_executablePath.isEmpty()) {
        return m_executablePath;
    }
    return QCoreApplication::instance() != nullptr ? QCoreApplication::applicationFilePath()
                                                   : QString();
}

} // namespace vuvo
