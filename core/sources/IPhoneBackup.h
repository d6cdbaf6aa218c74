#pragma once

#include "core/sources/BackupDevice.h"
#include "core/sources/ResolvedSource.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tern {

// One iPhone backup folder, as `idevicebackup2 backup` or the Finder leaves it: Status.plist says
// whether the backup has finished, Manifest.plist whether it is encrypted, and the Files table of
// Manifest.db where each file of the phone is kept (under the first two characters of its file
// id, then the id). The Messages database is found through that table, never by a fixed name.
// Only these named files are looked at: the folder, which holds every file of the phone, is
// never listed.
class IPhoneBackup {
public:
    static constexpr std::string_view messagesDomain = "HomeDomain";
    static constexpr std::string_view messagesPath = "Library/SMS/sms.db";
    // Info.plist carries the device's application list and can be large; past this it is not
    // read, and the name comes from Manifest.plist.
    static constexpr std::size_t infoMaximumBytes = std::size_t{16} << 20;

    // The folder holds a file a backup has at its top (Manifest.db, Manifest.plist, Status.plist
    // or Info.plist). Looks those names up only.
    static bool looksLikeBackup(const std::filesystem::path& folder);

    // The Messages database of the backup in `folder`, with its side files when the backup has
    // them. Throws SourceError: in progress, encrypted, damaged, without a Messages database, or
    // with its file missing.
    static ResolvedSource resolve(const std::filesystem::path& folder);

    // Another database the backup in `folder` keeps (the address book), found through the file
    // list as the Messages database is, with the side files the list names. None when the list
    // has no such file or the backup does not hold it. Looks at the file list only: the caller
    // has resolved the backup (finished, not encrypted). Throws SourceError (backupDamaged) when
    // the file list cannot be read.
    static std::optional<ChatDatabaseSnapshot::SourceFiles>
    storedDatabase(const std::filesystem::path& folder, std::string_view domain,
                   std::string_view relativePath);

    // What a listing shows of the backup in `folder`; whatever cannot be read is left out.
    static BackupDevice describe(const std::filesystem::path& folder);

    // Throws SourceError (backupInProgress) unless the backup's Status.plist is still the very
    // file `resolve` read: a new backup started meanwhile may have been overwriting what was
    // copied.
    static void confirmUnchanged(const ResolvedSource& resolved);
};

} // namespace tern
