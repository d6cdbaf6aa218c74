#pragma once

#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/sources/BackupDevice.h"

#include <cstdint>
#include <optional>

namespace tern {

// What a message source resolved to for one scan: the files to copy, and for a backup the device
// it belongs to. Made afresh for every scan, never kept.
struct ResolvedSource {
    enum class Kind { databaseFile, iPhoneBackup };

    Kind kind = Kind::databaseFile;
    ChatDatabaseSnapshot::SourceFiles files;
    // The backup's device (iPhoneBackup only).
    std::optional<BackupDevice> device;

    // A file as it was when resolved: a new backup rewrites Status.plist, which changes these.
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedNanoseconds = 0;

        bool operator==(const Stamp&) const = default;
    };
    // The backup's Status.plist (iPhoneBackup only).
    std::optional<Stamp> statusStamp;
};

} // namespace tern
