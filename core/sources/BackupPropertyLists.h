#pragma once

#include "core/sources/PropertyList.h"
#include "core/support/Date.h"

#include <optional>
#include <string>

// What the three property lists at the top of an iPhone backup say, read from parsed lists. Each
// reader takes only the keys it needs; a list without the shape those keys need throws
// PropertyListError with a reason that names the file's problem ("is not a dictionary").
namespace tern::BackupPropertyLists {

// Status.plist, written when the device has sent the backup.
struct Status {
    // SnapshotState is "finished"; while the backup is written it says otherwise.
    bool finished = false;
    std::optional<Date> date;
};

// Manifest.plist: whether the files are encrypted, and the device's own description.
struct Manifest {
    bool encrypted = false;
    std::optional<std::string> deviceName;
};

// Info.plist, written by the program that made the backup.
struct Info {
    std::optional<std::string> deviceName;
    std::optional<Date> lastBackup;
};

Status readStatus(const PropertyList& list);
Manifest readManifest(const PropertyList& list);
Info readInfo(const PropertyList& list);

} // namespace tern::BackupPropertyLists
