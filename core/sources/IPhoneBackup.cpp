#include "core/sources/IPhoneBackup.h"

#include "core/sources/BackupPropertyLists.h"
#include "core/sources/PathProbe.h"
#include "core/sources/PropertyList.h"
#include "core/sources/PropertyListError.h"
#include "core/sources/SourceError.h"
#include "core/sources/SourceTexts.h"
#include "core/sqlite/SQLiteDatabase.h"
#include "core/sqlite/SQLiteError.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sys/stat.h>

namespace tern {
namespace {

namespace fs = std::filesystem;
using Kind = SourceError::Kind;

constexpr std::array<const char*, 4> topFiles = {"Manifest.db", "Manifest.plist", "Status.plist",
                                                 "Info.plist"};

const SourceTexts& texts() {
    return SourceTexts::current();
}

SourceError damaged(const fs::path& folder, const std::string& problem) {
    return SourceError(Kind::backupDamaged, texts().backupDamaged(folder.string(), problem),
                       folder);
}

// A property list of the backup; `file` is its name, for the sentence.
PropertyList readList(const fs::path& folder, const char* file, std::size_t maximumBytes) {
    try {
        return PropertyList::read(folder / file, maximumBytes);
    } catch (const PropertyListError& error) {
        throw damaged(folder, std::string("its ") + file + " " + error.reason());
    }
}

std::optional<ResolvedSource::Stamp> stampOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    constexpr std::int64_t billion = 1'000'000'000;
    return ResolvedSource::Stamp{
        .device = static_cast<std::uint64_t>(status.st_dev),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .size = static_cast<std::int64_t>(status.st_size),
        .modifiedNanoseconds = status.st_mtim.tv_sec * billion + status.st_mtim.tv_nsec,
        .changedNanoseconds = status.st_ctim.tv_sec * billion + status.st_ctim.tv_nsec,
    };
}

// Status.plist: missing while the device is still sending the backup, and "finished" at the end.
BackupPropertyLists::Status readStatus(const fs::path& folder) {
    const fs::path path = folder / "Status.plist";
    const PathProbe::Result found = PathProbe::look(path);
    if (found.missing()) {
        throw SourceError(Kind::backupInProgress, texts().backupInProgress(folder.string()),
                          folder);
    }
    if (found.denied()) {
        throw SourceError(Kind::permissionDenied, texts().permissionDenied(path.string()), folder);
    }
    const PropertyList list = readList(folder, "Status.plist", PropertyList::defaultMaximumBytes);
    try {
        return BackupPropertyLists::readStatus(list);
    } catch (const PropertyListError& error) {
        throw damaged(folder, "its Status.plist " + error.reason());
    }
}

BackupPropertyLists::Manifest readManifest(const fs::path& folder) {
    if (PathProbe::look(folder / "Manifest.plist").missing()) {
        throw damaged(folder, "it has no Manifest.plist");
    }
    const PropertyList list = readList(folder, "Manifest.plist", PropertyList::defaultMaximumBytes);
    try {
        return BackupPropertyLists::readManifest(list);
    } catch (const PropertyListError& error) {
        throw damaged(folder, "its Manifest.plist " + error.reason());
    }
}

// Best effort, for a listing: an Info.plist that cannot be read leaves the name to Manifest.plist.
std::optional<BackupPropertyLists::Info> readInfo(const fs::path& folder) {
    try {
        const PropertyList list =
            PropertyList::read(folder / "Info.plist", IPhoneBackup::infoMaximumBytes);
        return BackupPropertyLists::readInfo(list);
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
}

BackupDevice deviceOf(const fs::path& folder,
                      const std::optional<BackupPropertyLists::Status>& status,
                      const std::optional<BackupPropertyLists::Manifest>& manifest) {
    BackupDevice device;
    device.folder = folder;
    device.identifier = folder.filename().string();
    const auto info = readInfo(folder);
    if (info) {
        device.name = info->deviceName;
        device.lastBackup = info->lastBackup;
    }
    if (!device.name && manifest) {
        device.name = manifest->deviceName;
    }
    if (status) {
        device.finished = status->finished;
        if (!device.lastBackup) {
            device.lastBackup = status->date;
        }
    }
    return device;
}

// Backups name every file by the SHA-1 of its domain and path: 40 hexadecimal digits. Anything
// else is never joined to a path.
bool isFileID(const std::string& text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

fs::path storedPath(const fs::path& folder, const std::string& fileID) {
    return folder / fileID.substr(0, 2) / fileID;
}

std::string storedName(const std::string& fileID) {
    return fileID.substr(0, 2) + "/" + fileID;
}

// The Files table of Manifest.db, opened read-only with parameterised look-ups.
class FileList {
public:
    explicit FileList(const fs::path& folder)
        : m_folder(folder) {
        const fs::path path = folder / "Manifest.db";
        if (PathProbe::look(path).missing()) {
            if (!PathProbe::look(folder / "Manifest.mbdb").missing()) {
                throw damaged(folder, "it was made by iOS 9 or older, whose file list "
                                      "(Manifest.mbdb) is not read here");
            }
            throw damaged(folder, "it has no Manifest.db");
        }
        guarded([&] {
            m_database.emplace(path.string());
            if (!m_database->tableExists("Files")) {
                throw damaged(m_folder, "its Manifest.db has no Files table");
            }
            for (const char* column : {"fileID", "domain", "relativePath"}) {
                if (!m_database->columnExists(column, "Files")) {
                    throw damaged(m_folder, std::string("its Manifest.db has no Files.") + column +
                                                " column");
                }
            }
        });
    }

    // The file id under which the file is stored; nothing when the list has no such file.
    // Throws when the list names it with an id that is not one.
    std::optional<std::string> fileID(std::string_view domain, std::string_view relativePath) {
        std::optional<std::string> found;
        bool listed = false;
        guarded([&] {
            m_database->query(
                "SELECT fileID FROM Files WHERE domain = ? AND relativePath = ? LIMIT 1",
                {std::string(domain), std::string(relativePath)},
                [&](const SQLiteDatabase::Row& row) {
                    listed = true;
                    found = row.string(0);
                });
        });
        if (!listed) {
            return std::nullopt;
        }
        if (!found || !isFileID(*found)) {
            throw damaged(m_folder, "its Manifest.db lists " + std::string(relativePath) +
                                        " under a file id that is not one");
        }
        return found;
    }

private:
    // SQLite's failures become one sentence about the file list (not a database, damaged, ...).
    template <typename Work>
    void guarded(Work work) {
        try {
            work();
        } catch (const SQLiteError& error) {
            throw damaged(m_folder, "its Manifest.db cannot be read (" + error.message() + ")");
        }
    }

    fs::path m_folder;
    std::optional<SQLiteDatabase> m_database;
};

// The stored copy of the Messages database must be a readable SQLite file.
void checkStoredDatabase(const fs::path& folder, const std::string& fileID) {
    const fs::path path = storedPath(folder, fileID);
    const auto unusable = [&](const std::string& problem) {
        return SourceError(Kind::backupFileUnusable,
                           texts().backupFileUnusable(folder.string(), storedName(fileID), problem),
                           folder);
    };
    const PathProbe::Result found = PathProbe::look(path);
    if (found.missing()) {
        throw unusable("is missing");
    }
    if (found.denied()) {
        throw SourceError(Kind::permissionDenied, texts().permissionDenied(path.string()), folder);
    }
    if (found.error != 0) {
        throw unusable("cannot be read (" + PathProbe::message(found.error) + ")");
    }
    if (found.type != PathProbe::Type::regularFile) {
        throw unusable("is not a regular file");
    }
    int error = 0;
    if (!PathProbe::hasSQLiteHeader(path, error)) {
        if (error == EACCES || error == EPERM) {
            throw SourceError(Kind::permissionDenied, texts().permissionDenied(path.string()),
                              folder);
        }
        if (error != 0) {
            throw unusable("cannot be read (" + PathProbe::message(error) + ")");
        }
        throw unusable("is not an SQLite database");
    }
}

// A side file of the database at `relativePath` that the list names and the backup holds;
// nothing otherwise.
std::optional<fs::path> sideFile(FileList& files, const fs::path& folder, std::string_view domain,
                                 std::string_view relativePath, const char* suffix) {
    std::optional<std::string> fileID;
    try {
        fileID = files.fileID(domain, std::string(relativePath) + suffix);
    } catch (const SourceError&) {
        // A side file with a bad entry is left out, as one that cannot be copied would be.
        return std::nullopt;
    }
    if (!fileID) {
        return std::nullopt;
    }
    fs::path path = storedPath(folder, *fileID);
    if (PathProbe::look(path).type != PathProbe::Type::regularFile) {
        return std::nullopt;
    }
    return path;
}

} // namespace

bool IPhoneBackup::looksLikeBackup(const fs::path& folder) {
    return std::any_of(topFiles.begin(), topFiles.end(), [&](const char* name) {
        return PathProbe::look(folder / name).type == PathProbe::Type::regularFile;
    });
}

ResolvedSource IPhoneBackup::resolve(const fs::path& folder) {
    // In this order: a backup being written is not read at all, and an encrypted one's file list
    // is not even opened (it is encrypted too).
    const auto statusStamp = stampOf(folder / "Status.plist");
    const BackupPropertyLists::Status status = readStatus(folder);
    if (!status.finished) {
        throw SourceError(Kind::backupInProgress, texts().backupInProgress(folder.string()),
                          folder);
    }
    const BackupPropertyLists::Manifest manifest = readManifest(folder);
    if (manifest.encrypted) {
        throw SourceError(Kind::backupEncrypted, texts().backupEncrypted(folder.string()), folder);
    }

    FileList files(folder);
    const std::optional<std::string> fileID = files.fileID(messagesDomain, messagesPath);
    if (!fileID) {
        throw SourceError(Kind::messagesNotInBackup, texts().messagesNotInBackup(folder.string()),
                          folder);
    }
    checkStoredDatabase(folder, *fileID);

    ResolvedSource resolved;
    resolved.kind = ResolvedSource::Kind::iPhoneBackup;
    resolved.files.database = storedPath(folder, *fileID);
    resolved.files.copyName = fs::path(messagesPath).filename().string();
    resolved.files.writeAheadLog = sideFile(files, folder, messagesDomain, messagesPath, "-wal");
    resolved.files.sharedMemory = sideFile(files, folder, messagesDomain, messagesPath, "-shm");
    resolved.device = deviceOf(folder, status, manifest);
    resolved.statusStamp = statusStamp;
    return resolved;
}

std::optional<ChatDatabaseSnapshot::SourceFiles>
IPhoneBackup::storedDatabase(const fs::path& folder, std::string_view domain,
                             std::string_view relativePath) {
    FileList files(folder);
    const std::optional<std::string> fileID = files.fileID(domain, relativePath);
    if (!fileID) {
        return std::nullopt;
    }
    ChatDatabaseSnapshot::SourceFiles stored;
    stored.database = storedPath(folder, *fileID);
    if (PathProbe::look(stored.database).type != PathProbe::Type::regularFile) {
        return std::nullopt;
    }
    stored.copyName = fs::path(relativePath).filename().string();
    stored.writeAheadLog = sideFile(files, folder, domain, relativePath, "-wal");
    stored.sharedMemory = sideFile(files, folder, domain, relativePath, "-shm");
    return stored;
}

BackupDevice IPhoneBackup::describe(const fs::path& folder) {
    std::optional<BackupPropertyLists::Status> status;
    std::optional<BackupPropertyLists::Manifest> manifest;
    try {
        status = readStatus(folder);
    } catch (const SourceError&) {
    }
    try {
        manifest = readManifest(folder);
    } catch (const SourceError&) {
    }
    return deviceOf(folder, status, manifest);
}

void IPhoneBackup::confirmUnchanged(const ResolvedSource& resolved) {
    if (resolved.kind != ResolvedSource::Kind::iPhoneBackup || !resolved.device) {
        return;
    }
    const fs::path& folder = resolved.device->folder;
    const auto now = stampOf(folder / "Status.plist");
    if (!now || !resolved.statusStamp || *now != *resolved.statusStamp) {
        throw SourceError(Kind::backupInProgress, texts().backupInProgress(folder.string()),
                          folder);
    }
}

} // namespace tern
