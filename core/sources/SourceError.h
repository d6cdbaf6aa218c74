#pragma once

#include "core/sources/BackupDevice.h"
#include "core/support/Error.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tern {

// Why a message source gave no database to read. The description is a finished sentence from
// SourceTexts, safe for the log: it names paths, never a device's name. For a folder of several
// backups, devices() lists them, for the user to pick one.
class SourceError : public Error {
public:
    enum class Kind {
        // Nothing at the default path, and no other source chosen.
        noDefaultDatabase,
        // The database, or a folder on the way to it, may not be read.
        permissionDenied,
        // The chosen path does not exist.
        sourceMissing,
        // The chosen path cannot be followed or read (a symbolic link loop, an I/O error).
        sourceUnreadable,
        // The chosen file is not an SQLite database.
        notADatabase,
        // The chosen folder is no backup and holds none.
        notABackup,
        backupEncrypted,
        // Status.plist is missing or says the backup is not finished: try again at the next scan.
        backupInProgress,
        // A property list or Manifest.db of the backup cannot be read or lacks what it must hold.
        backupDamaged,
        // Manifest.db lists no Messages database.
        messagesNotInBackup,
        // Manifest.db lists the Messages database, but its file is missing or unreadable.
        backupFileUnusable,
        // The folder holds several backups and none was chosen, or the chosen name fits several.
        severalDevices,
        // The chosen device has no backup in the folder.
        deviceNotFound,
    };

    SourceError(Kind kind, std::string description, std::filesystem::path path,
                std::vector<BackupDevice> devices = {});

    Kind kind() const noexcept { return m_kind; }
    // The path the sentence is about: the chosen path, a backup folder or a folder of backups.
    const std::filesystem::path& path() const noexcept { return m_path; }
    // The backups to choose from (severalDevices), sorted by folder name.
    const std::vector<BackupDevice>& devices() const noexcept { return m_devices; }
    // Nothing is wrong that the next scan may not find mended by itself: the backup is being
    // written now.
    bool isTransient() const noexcept { return m_kind == Kind::backupInProgress; }

private:
    Kind m_kind;
    std::filesystem::path m_path;
    std::vector<BackupDevice> m_devices;
};

} // namespace tern
