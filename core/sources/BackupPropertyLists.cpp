#include "core/sources/BackupPropertyLists.h"

#include "core/sources/PropertyListError.h"

namespace tern::BackupPropertyLists {
namespace {

PropertyList::Value dictionaryRoot(const PropertyList& list) {
    const PropertyList::Value root = list.root();
    if (!root.isDictionary()) {
        throw PropertyListError("is not a dictionary");
    }
    return root;
}

// A name is shown as it stands; an empty one is no name.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

} // namespace

Status readStatus(const PropertyList& list) {
    const PropertyList::Value root = dictionaryRoot(list);
    const std::optional<std::string> state = root.member("SnapshotState").string();
    if (!state) {
        throw PropertyListError("does not say whether the backup has finished");
    }
    return Status{.finished = *state == "finished", .date = root.member("Date").date()};
}

Manifest readManifest(const PropertyList& list) {
    const PropertyList::Value root = dictionaryRoot(list);
    Manifest manifest;
    if (const PropertyList::Value encrypted = root.member("IsEncrypted"); encrypted.exists()) {
        const std::optional<bool> flag = encrypted.boolean();
        if (!flag) {
            throw PropertyListError("does not say clearly whether the backup is encrypted");
        }
        manifest.encrypted = *flag;
    }
    manifest.deviceName = nonEmpty(root.member("Lockdown").member("DeviceName").string());
    return manifest;
}

Info readInfo(const PropertyList& list) {
    const PropertyList::Value root = dictionaryRoot(list);
    Info info;
    info.deviceName = nonEmpty(root.member("Device Name").string());
    if (!info.deviceName) {
        info.deviceName = nonEmpty(root.member("Display Name").string());
    }
    info.lastBackup = root.member("Last Backup Date").date();
    return info;
}

} // namespace tern::BackupPropertyLists
