#include "core/sources/MessageSource.h"

#include "core/sources/IPhoneBackup.h"
#include "core/sources/PathProbe.h"
#include "core/sources/SourceError.h"
#include "core/sources/SourceTexts.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tern {
namespace {

namespace fs = std::filesystem;
using Kind = SourceError::Kind;

const SourceTexts& texts() {
    return SourceTexts::current();
}

SourceError permissionDenied(const fs::path& path) {
    return SourceError(Kind::permissionDenied, texts().permissionDenied(path.string()), path);
}

SourceError unreadable(const fs::path& path, int error) {
    return SourceError(Kind::sourceUnreadable,
                       texts().sourceUnreadable(path.string(), PathProbe::describe(error)), path);
}

// The folders inside `folder` that hold a backup, sorted by name. Lists `folder` itself only,
// and at most maximumFolderEntries entries of it.
std::vector<fs::path> backupsIn(const fs::path& folder) {
    std::vector<fs::path> backups;
    std::size_t entries = 0;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (++entries > MessageSource::maximumFolderEntries) {
            throw SourceError(
                Kind::notABackup,
                texts().tooManyEntries(folder.string(), MessageSource::maximumFolderEntries),
                folder);
        }
        const fs::path& child = entry->path();
        if (child.filename().string().starts_with('.')) {
            continue;
        }
        if (PathProbe::look(child).type == PathProbe::Type::directory &&
            IPhoneBackup::looksLikeBackup(child)) {
            backups.push_back(child);
        }
    }
    if (error) {
        if (error.value() == EACCES || error.value() == EPERM) {
            throw permissionDenied(folder);
        }
        throw unreadable(folder, error.value());
    }
    std::sort(backups.begin(), backups.end());
    return backups;
}

std::vector<BackupDevice> describeAll(const std::vector<fs::path>& folders) {
    std::vector<BackupDevice> devices;
    devices.reserve(folders.size());
    for (const fs::path& folder : folders) {
        devices.push_back(IPhoneBackup::describe(folder));
    }
    return devices;
}

// The backup the chosen device names among `backups` (all in `folder`): its folder name, else
// its device name.
fs::path select(const fs::path& folder, const std::vector<fs::path>& backups,
                const std::optional<std::string>& device) {
    if (!device) {
        if (backups.size() == 1) {
            return backups.front();
        }
        throw SourceError(Kind::severalDevices,
                          texts().severalDevices(folder.string(), backups.size()), folder,
                          describeAll(backups));
    }
    for (const fs::path& backup : backups) {
        if (backup.filename() == *device) {
            return backup;
        }
    }
    std::vector<BackupDevice> named;
    for (BackupDevice& candidate : describeAll(backups)) {
        if (candidate.name == *device) {
            named.push_back(std::move(candidate));
        }
    }
    if (named.empty()) {
        throw SourceError(Kind::deviceNotFound, texts().deviceNotFound(folder.string()), folder);
    }
    if (named.size() > 1) {
        const std::size_t count = named.size();
        throw SourceError(Kind::severalDevices, texts().deviceAmbiguous(folder.string(), count),
                          folder, std::move(named));
    }
    return named.front().folder;
}

} // namespace

MessageSource::MessageSource(fs::path chosen, std::optional<std::string> device)
    : m_chosen(std::move(chosen))
    , m_device(std::move(device)) {}

fs::path MessageSource::path() const {
    return m_chosen ? *m_chosen : ChatDatabaseSnapshot::defaultSourcePath();
}

ResolvedSource MessageSource::resolve() const {
    return m_chosen ? resolveChosen(*m_chosen) : resolveDefault();
}

ResolvedSource MessageSource::resolveDefault() const {
    const fs::path path = ChatDatabaseSnapshot::defaultSourcePath();
    const PathProbe::Result found = PathProbe::look(path);
    if (found.type == PathProbe::Type::regularFile) {
        if (!PathProbe::isReadable(path)) {
            throw permissionDenied(path);
        }
        return ResolvedSource{.kind = ResolvedSource::Kind::databaseFile,
                              .files = ChatDatabaseSnapshot::SourceFiles::beside(path)};
    }
    if (found.type != PathProbe::Type::absent) {
        throw SourceError(Kind::notADatabase, texts().notADatabase(path.string()), path);
    }
    if (found.denied()) {
        throw permissionDenied(path);
    }
    if (!found.missing()) {
        throw unreadable(path, found.error);
    }
    // On macOS an unreadable Messages folder is what a missing permission looks like: the
    // database may well be there. A folder that is readable, or absent, names the database.
    const fs::path parent = path.parent_path();
    const PathProbe::Result folder = PathProbe::look(parent);
    if (folder.missing() || PathProbe::isReadable(parent)) {
        throw SourceError(Kind::noDefaultDatabase, texts().noDefaultDatabase(path.string()), path);
    }
    throw permissionDenied(path);
}

ResolvedSource MessageSource::resolveChosen(const fs::path& path) const {
    const PathProbe::Result found = PathProbe::look(path);
    if (found.missing()) {
        throw SourceError(Kind::sourceMissing, texts().sourceMissing(path.string()), path);
    }
    if (found.denied()) {
        throw permissionDenied(path);
    }
    if (found.error != 0) {
        throw unreadable(path, found.error);
    }
    if (found.type == PathProbe::Type::directory) {
        return resolveFolder(path);
    }
    if (found.type != PathProbe::Type::regularFile) {
        throw SourceError(Kind::notADatabase, texts().notADatabase(path.string()), path);
    }
    int error = 0;
    if (!PathProbe::hasSQLiteHeader(path, error)) {
        if (error == EACCES || error == EPERM) {
            throw permissionDenied(path);
        }
        if (error != 0) {
            throw unreadable(path, error);
        }
        throw SourceError(Kind::notADatabase, texts().notADatabase(path.string()), path);
    }
    return ResolvedSource{.kind = ResolvedSource::Kind::databaseFile,
                          .files = ChatDatabaseSnapshot::SourceFiles::beside(path)};
}

ResolvedSource MessageSource::resolveFolder(const fs::path& folder) const {
    if (!PathProbe::isSearchable(folder)) {
        throw permissionDenied(folder);
    }
    // A backup folder holds a file for every file of the phone: it is recognised by the names at
    // its top and never listed. Only a folder that is no backup is listed, for backups inside.
    if (IPhoneBackup::looksLikeBackup(folder)) {
        return IPhoneBackup::resolve(select(folder, {folder}, m_device));
    }
    const std::vector<fs::path> backups = backupsIn(folder);
    if (backups.empty()) {
        throw SourceError(Kind::notABackup, texts().notABackup(folder.string()), folder);
    }
    return IPhoneBackup::resolve(select(folder, backups, m_device));
}

std::unique_ptr<ChatDatabaseSnapshot>
MessageSource::snapshot(const fs::path& temporaryDirectory) const {
    const ResolvedSource resolved = resolve();
    auto snapshot = std::make_unique<ChatDatabaseSnapshot>(resolved.files, temporaryDirectory);
    IPhoneBackup::confirmUnchanged(resolved);
    return snapshot;
}

bool MessageSource::hasReadableDatabase() const noexcept {
    try {
        const fs::path database = resolve().files.database;
        int descriptor = -1;
        do {
            descriptor = ::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (descriptor < 0 && errno == EINTR);
        if (descriptor < 0) {
            return false;
        }
        char byte = 0;
        ssize_t count = 0;
        do {
            count = ::read(descriptor, &byte, 1);
        } while (count < 0 && errno == EINTR);
        (void)::close(descriptor);
        return count == 1;
    } catch (...) {
        return false;
    }
}

} // namespace tern
