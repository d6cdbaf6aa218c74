#include "VuvoVuvad/app/AgentReset.h"

#include "VuvoVuvad/app/ResetError.h"
#include "VuvoVuvad/auth/SessionStore.h"
#include "VuvoVuvad/log/LogStore.h"
#include "VuvoVuvad/platform/LoginItem.h"
#include "VuvoVuvad/platform/PrivateDirectory.h"
#include "VuvoVuvad/platform/SecretStore.h"
#include "VuvoVuvad/platform/SettingsStore.h"
#include "VuvoVuvad/runtime/ErrorDescription.h"
#include "core/messages/ChatDatabaseSnapshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vuvo {

namespace {

QString cacheDirectory() {
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.cache");
    }
    return base + QStringLiteral("/vuvovuvad");
}

// Whether anything, a dangling link included, is at `path`.
bool isPresent(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Removes what is at `path`. A link is removed itself, never what it points to, so a folder
// pointed elsewhere by someone else is never emptied.
bool removePath(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isDir()) {
        return QFile::remove(path);
    }
    return QDir(path).removeRecursively();
}

} // namespace

AgentReset::Locations AgentReset::Locations::standard(const QString& applicationIdentifier) {
    Locations locations;
    locations.settingsFile = SettingsStore::openStandard(applicationIdentifier)->fileName();
    // The runtime folder may lie inside the state folder (without XDG_RUNTIME_DIR); it is listed
    // first so that either order of removal says what went.
    locations.folders = {PrivateDirectory::runtimeDirectory(),
                         QFileInfo(LogStore::defaultDirectory()).path(), cacheDirectory()};
    locations.temporaryDirectory = tern::ChatDatabaseSnapshot::temporaryDirectory();
    return locations;
}

AgentReset::AgentReset(SecretStore& keychain, QString keychainService, LoginItem& loginItem,
                       Locations locations)
    : m_keychain(&keychain)
    , m_keychainService(std::move(keychainService))
    , m_loginItem(&loginItem)
    , m_locations(std::move(locations)) {}

QStringList AgentReset::keychainKeys() {
    QStringList keys{QString(SessionStore::Key::session)};
    for (const QLatin1StringView key : SessionStore::Key::legacy) {
        keys.append(QString(key));
    }
    return keys;
}

QCoro::Task<QStringList> AgentReset::run() {
    QStringList removed;
    QStringList failures;
    co_await removeKeychainItems(removed, failures);
    removeSettings(removed, failures);
    removeFolders(removed, failures);
    removePrivateCopies(removed);
    removeLoginItem(removed, failures);
    if (!failures.isEmpty()) {
        throw ResetError(failures.join(u' ').toStdString(), removed);
    }
    co_return removed;
}

QCoro::Task<void> AgentReset::removeKeychainItems(QStringList& removed, QStringList& failures) {
    int present = 0;
    std::optional<QString> failure;
    const QStringList keys = keychainKeys();
    for (const QString& key : keys) {
        try {
            // Read first only to say whether there was anything; the value is dropped at once.
            if (co_await m_keychain->read(key)) {
                ++present;
            }
            co_await m_keychain->remove(key);
        } catch (const SecretStoreError& error) {
            failure = describe(error);
        }
    }
    if (failure) {
        failures.append(QStringLiteral("The keychain items of %1 could not all be deleted: %2")
                            .arg(m_keychainService, *failure));
    } else if (present > 0) {
        removed.append(QStringLiteral("Deleted the sign-in from the keychain (%1 item%2 of %3).")
                           .arg(present)
                           .arg(present == 1 ? QString() : QStringLiteral("s"), m_keychainService));
    }
}

void AgentReset::removeSettings(QStringList& removed, QStringList& failures) const {
    const QString& file = m_locations.settingsFile;
    if (file.isEmpty()) {
        return;
    }
    // QSettings leaves a lock file beside the file it writes.
    for (const QString& path : {file, file + QStringLiteral(".lock")}) {
        if (!isPresent(path)) {
            continue;
        }
        if (QFile::remove(path)) {
            if (path == file) {
                removed.append(QStringLiteral("Removed the settings and cursors: %1")
                                   .arg(QDir::toNativeSeparators(path)));
            }
        } else {
            failures.append(QStringLiteral("%1 could not be removed.").arg(path));
        }
    }
    // The folder named after the organisation holds nothing else of the agent's; it goes only
    // when nothing else is in it.
    const QString folder = QFileInfo(file).path();
    if (QDir(folder).isEmpty() && QDir().rmdir(folder)) {
        removed.append(QStringLiteral("Removed the empty folder %1").arg(folder));
    }
}

void AgentReset::removeFolders(QStringList& removed, QStringList& failures) const {
    for (const QString& folder : m_locations.folders) {
        if (!isPresent(folder)) {
            continue;
        }
        if (removePath(folder)) {
            removed.append(QStringLiteral("Removed %1").arg(folder));
        } else {
            failures.append(QStringLiteral("%1 could not be removed completely.").arg(folder));
        }
    }
}

void AgentReset::removePrivateCopies(QStringList& removed) const {
    const std::size_t count =
        tern::ChatDatabaseSnapshot::removeLeftovers(m_locations.temporaryDirectory);
    if (count > 0) {
        removed.append(QStringLiteral("Removed %1 private cop%2 of the Messages database from %3")
                           .arg(count)
                           .arg(count == 1 ? QStringLiteral("y") : QStringLiteral("ies"),
                                QString::fromStdString(m_locations.temporaryDirectory.string())));
    }
}

void AgentReset::removeLoginItem(QStringList& removed, QStringList& failures) const {
    if (!m_loginItem->isRegistered()) {
        return;
    }
    const QString location = m_loginItem->location();
    if (m_loginItem->unregisterLoginItem()) {
        removed.append(location.isEmpty()
                           ? QStringLiteral("Removed the login item.")
                           : QStringLiteral("Removed the login item: %1").arg(location));
    } else {
        failures.append(QStringLiteral("The login item could not be removed."));
    }
}

} // namespace vuvo
