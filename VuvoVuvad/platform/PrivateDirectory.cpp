#include "VuvoVuvad/platform/PrivateDirectory.h"

#include "core/support/FileDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vuvo::PrivateDirectory {

namespace {

QString cause(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void refuse(const QString& sentence) {
    throw PrivateDirectoryError(sentence.toStdString());
}

// The folder itself: a real folder of this user, narrowed to this user. Opened without
// following a link, so that what is checked is what is narrowed.
void checkFolder(const QString& folder) {
    const QByteArray name = QFile::encodeName(folder);
    const tern::FileDescriptor directory(
        ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) {
        const int error = errno;
        struct stat status {};
        if (::lstat(name.constData(), &status) == 0 && S_ISLNK(status.st_mode)) {
            refuse(
                QStringLiteral(
                    "The folder %1 is a symbolic link; Vuvo Vuvad keeps its socket only in a real "
                    "folder of its own user. Remove the link and start again.")
                    .arg(folder));
        }
        if (error == ENOTDIR) {
            refuse(
                QStringLiteral(
                    "%1 is not a folder; Vuvo Vuvad needs a private folder there for its socket. "
                    "Remove it and start again.")
                    .arg(folder));
        }
        refuse(
            QStringLiteral("Could not open the private folder %1: %2.").arg(folder, cause(error)));
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) {
        refuse(QStringLiteral("Could not inspect the private folder %1: %2.")
                   .arg(folder, cause(errno)));
    }
    if (status.st_uid != ::geteuid()) {
        refuse(QStringLiteral(
                   "The folder %1 belongs to another user; Vuvo Vuvad does not keep its socket "
                   "there. Remove it (or set XDG_RUNTIME_DIR to a folder of your own) and start "
                   "again.")
                   .arg(folder));
    }
    if ((status.st_mode & 07777) != 0700 && ::fchmod(directory.get(), 0700) != 0) {
        refuse(QStringLiteral("Could not make the folder %1 private to this user: %2.")
                   .arg(folder, cause(errno)));
    }
}

// Whoever may rename entries of the parent could swap the folder for one of their own later; a
// sticky folder (as /tmp is) lets nobody rename what is not theirs. A folder writable by its group
// is left alone: with one private group per user, as some systems set the umask, that group is
// the user's own.
void checkParent(const QString& parent) {
    struct stat status {};
    if (::stat(QFile::encodeName(parent).constData(), &status) != 0) {
        return; // creating the folder in it fails with its own sentence
    }
    const bool foreign = status.st_uid != ::geteuid() && status.st_uid != 0;
    const bool openToAll = (status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0;
    if (foreign || openToAll) {
        refuse(QStringLiteral(
                   "Other users can change the folder %1; Vuvo Vuvad does not keep its socket "
                   "inside it. Set XDG_RUNTIME_DIR to a folder of your own and start again.")
                   .arg(parent));
    }
}

} // namespace

QString runtimeDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        return runtime + QStringLiteral("/vuvovuvad");
    }
    // Under the home, beside the log: a folder no other user can create or enter first.
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) {
        state = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return state + QStringLiteral("/vuvovuvad/run");
}

void prepare(const QString& path) {
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QByteArray name = QFile::encodeName(folder);
    const QString parent = QFileInfo(folder).absolutePath();
    QDir().mkpath(parent);
    struct stat existing {};
    const bool exists = ::lstat(name.constData(), &existing) == 0;
    if (!exists) {
        checkParent(parent);
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
            refuse(QStringLiteral("Could not create the private folder %1: %2.")
                       .arg(folder, cause(errno)));
        }
    }
    checkFolder(folder);
    if (exists) {
        checkParent(parent);
    }
}

} // namespace vuvo::PrivateDirectory
