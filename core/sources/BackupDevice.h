#pragma once

#include "core/support/Date.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tern {

// One device's backup as a listing shows it, so that the user can pick one. The name is the
// user's own and may be shown to them, but it is never written to the log; the device's serial
// number and phone number are never read into it.
struct BackupDevice {
    // The backup folder.
    std::filesystem::path folder;
    // The folder's name: idevicebackup2 and the Finder name a backup after the device's UDID.
    std::string identifier;
    // "Device Name" of Info.plist, else its "Display Name", else the DeviceName of Manifest.plist.
    std::optional<std::string> name;
    // "Last Backup Date" of Info.plist, else the Date of Status.plist.
    std::optional<Date> lastBackup;
    // Status.plist says the backup has finished.
    bool finished = false;

    bool operator==(const BackupDevice&) const = default;
};

} // namespace tern
