#pragma once

#include "core/messages/ChatDatabaseSnapshot.h"
#include "core/sources/ResolvedSource.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tern {

// Where the messages come from: the Messages database at its usual place under the home
// directory, or a path the user chose, which may be
//   - a Messages database file (a copy of a Mac's chat.db, its -wal and -shm files beside it),
//   - an iPhone backup folder (the folder holding Manifest.db), or
//   - a folder holding the backups of several devices, one folder each, of which `device` picks
//     one by its folder name (the UDID) or its device name.
// Resolving looks afresh every time and keeps nothing, so a source replaced between two scans
// (a new backup, a file where a folder was) is read as what it is now.
class MessageSource {
public:
    // More entries than this in a chosen folder and it is not taken for a folder of backups
    // (which holds one folder per device); a backup folder itself is never listed.
    static constexpr std::size_t maximumFolderEntries = 4096;

    // The database at its usual place (ChatDatabaseSnapshot::defaultSourcePath()).
    MessageSource() = default;
    explicit MessageSource(std::filesystem::path chosen,
                           std::optional<std::string> device = std::nullopt);

    bool isDefault() const noexcept { return !m_chosen.has_value(); }
    // The chosen path, or the default path as it is now.
    std::filesystem::path path() const;
    const std::optional<std::string>& device() const noexcept { return m_device; }

    // What to copy for this scan. Throws SourceError, whose description says what is wrong and
    // what to do.
    ResolvedSource resolve() const;

    // Resolves and copies: the snapshot one scan reads. For a backup, the copy is kept only when
    // no new backup began while it was made. Throws SourceError, ChatDatabaseSnapshot::
    // SnapshotError, or FileSystemError when the private directory cannot be created.
    std::unique_ptr<ChatDatabaseSnapshot>
    snapshot(const std::filesystem::path& temporaryDirectory) const;

    // Whether the source resolves to a database this process can read a byte of: what stands
    // for the Full Disk Access probe where the database comes from a chosen source. Never throws.
    bool hasReadableDatabase() const noexcept;

private:
    ResolvedSource resolveDefault() const;
    ResolvedSource resolveChosen(const std::filesystem::path& path) const;
    ResolvedSource resolveFolder(const std::filesystem::path& folder) const;

    std::optional<std::filesystem::path> m_chosen;
    std::optional<std::string> m_device;
};

} // namespace tern
