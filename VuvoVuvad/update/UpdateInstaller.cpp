#include "VuvoVuvad/update/UpdateInstaller.h"

#include "VuvoVuvad/update/UpdateError.h"

#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace vuvo {
namespace {

[[noreturn]] void fail(const QString& sentence) {
    throw InstallError(sentence.toStdString());
}

// A version becomes a folder name: only what a version number may hold.
bool isSafeFolderName(const QString& version) {
    static const QRegularExpression safe(QStringLiteral("^[0-9A-Za-z][0-9A-Za-z.+-]{0,63}$"));
    return safe.match(version).hasMatch() && !version.contains(QStringLiteral(".."));
}

QCoro::Task<QByteArray> readProcess(QString program, QStringList arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto wrapped = qCoro(*process);
    const bool started = co_await wrapped.start();
    if (!started) {
        co_return QByteArray();
    }
    co_await wrapped.waitForFinished(std::chrono::minutes(5));
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        co_return QByteArray();
    }
    co_return process->readAllStandardOutput();
}

} // namespace

UpdateInstaller::UpdateInstaller(Installation installation, ProcessRunner runner)
    : m_installation(std::move(installation))
    , m_runner(runner ? std::move(runner) : ProcessRunner(&UpdateInstaller::runProcess)) {}

QCoro::Task<int> UpdateInstaller::runProcess(QString program, QStringList arguments,
                                             QString workingFolder) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setWorkingDirectory(workingFolder);
    process->setStandardInputFile(QProcess::nullDevice());
    auto wrapped = qCoro(*process);
    const bool started = co_await wrapped.start();
    if (!started) {
        co_return -1;
    }
    // Installing may wait for the person to answer the authentication prompt.
    co_await wrapped.waitForFinished(std::chrono::hours(1));
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        co_await wrapped.waitForFinished(std::chrono::seconds(5));
        co_return -1;
    }
    co_return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

QCoro::Task<QString> UpdateInstaller::install(QString packageFile, QString version) {
    switch (m_installation.kind) {
    case Installation::Kind::perUser: {
        auto task = installPerUser(std::move(packageFile), std::move(version));
        co_return co_await std::move(task);
    }
    case Installation::Kind::debianPackage: {
        auto task = installDebianPackage(std::move(packageFile));
        co_return co_await std::move(task);
    }
    case Installation::Kind::none:
        break;
    }
    fail(m_installation.cannotInstallReason());
}

QCoro::Task<QString> UpdateInstaller::installDebianPackage(QString packageFile) {
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    const QString aptGet = QStandardPaths::findExecutable(QStringLiteral("apt-get"));
    if (pkexec.isEmpty() || aptGet.isEmpty()) {
        fail(QStringLiteral("The update cannot be installed: pkexec or apt-get is missing on this "
                            "computer."));
    }
    const QFileInfo file(packageFile);
    // An absolute path: pkexec starts apt-get in root's home folder, not in the folder it was
    // started in; the leading "/" also makes apt-get take the argument for a file, not for a
    // package name.
    // Built without a braced list: GCC 12 cannot keep one alive across a co_await.
    QStringList arguments;
    arguments << aptGet << QStringLiteral("install") << QStringLiteral("--yes")
              << file.absoluteFilePath();
    const int code = co_await m_runner(pkexec, arguments, file.absolutePath());
    if (code == 126 || code == 127) {
        fail(QStringLiteral("The update was not installed: permission to install it was not "
                            "given."));
    }
    if (code != 0) {
        fail(QStringLiteral("The update could not be installed: apt-get ended with status %1.")
                 .arg(code));
    }
    co_return QStringLiteral("/usr/bin/vuvovuvad");
}

QCoro::Task<QString> UpdateInstaller::installPerUser(QString packageFile, QString version) {
    if (!isSafeFolderName(version)) {
        fail(QStringLiteral("The update's version cannot name a folder, so it was not "
                            "installed."));
    }
    const QString root = m_installation.root;
    const QString tar = QStandardPaths::findExecutable(QStringLiteral("tar"));
    if (tar.isEmpty()) {
        fail(QStringLiteral("The update cannot be installed: tar is missing on this computer."));
    }
    const QString top = QStringLiteral("vuvovuvad-") + version + u'/';

    // Every entry must sit inside the one top folder, with no way out of it.
    QStringList list;
    list << QStringLiteral("-tzf") << packageFile;
    auto listing = readProcess(tar, list);
    const QByteArray entries = co_await std::move(listing);
    if (entries.isEmpty()) {
        fail(QStringLiteral("The update's archive could not be read, so it was not installed."));
    }
    for (const QByteArray& line : entries.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        const QString entry = QString::fromUtf8(line);
        if (!(entry == top || entry.startsWith(top)) || entry.contains(QStringLiteral("/../")) ||
            entry.endsWith(QStringLiteral("/.."))) {
            fail(QStringLiteral("The update's archive holds files outside its version's folder, "
                                "so it was not installed."));
        }
    }

    const QString partial = root + u'/' + version + QStringLiteral(".partial");
    const QString target = root + u'/' + version;
    QDir(partial).removeRecursively();
    if (!QDir().mkpath(partial)) {
        fail(QStringLiteral("The update could not be unpacked: its folder could not be made."));
    }
    QStringList extract;
    extract << QStringLiteral("-xzf") << packageFile << QStringLiteral("-C") << partial
            << QStringLiteral("--strip-components=1") << QStringLiteral("--no-same-owner");
    const int unpacked = co_await m_runner(tar, extract, root);
    const QFileInfo executable(partial + QStringLiteral("/bin/vuvovuvad"));
    if (unpacked != 0 || !executable.isFile() || !executable.isExecutable()) {
        QDir(partial).removeRecursively();
        fail(QStringLiteral("The update could not be unpacked, so nothing was installed."));
    }

    // A folder of the same version left by an attempt that ended before `current` switched.
    const QString current = root + QStringLiteral("/current");
    if (QFileInfo::exists(target)) {
        if (QFileInfo(current).canonicalFilePath() == QFileInfo(target).canonicalFilePath()) {
            QDir(partial).removeRecursively();
            fail(QStringLiteral("This version is the one in use already."));
        }
        QDir(target).removeRecursively();
    }
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) !=
        0) {
        QDir(partial).removeRecursively();
        fail(QStringLiteral("The update could not be put in place: its folder could not be "
                            "renamed."));
    }
    const QString next = root + QStringLiteral("/current.new");
    QFile::remove(next);
    if (::symlink(QFile::encodeName(version).constData(), QFile::encodeName(next).constData()) !=
            0 ||
        ::rename(QFile::encodeName(next).constData(), QFile::encodeName(current).constData()) !=
            0) {
        QFile::remove(next);
        fail(QStringLiteral("The update could not be switched to, so the current version stays "
                            "in use."));
    }
    co_return target + QStringLiteral("/bin/vuvovuvad");
}

} // namespace vuvo
