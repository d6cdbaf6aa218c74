#pragma once

#include "core/sources/MessageSource.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tern {

class Defaults;

// The user's choice of where the messages come from, read from and written to the settings store
// on every access: nothing stored is the database at its usual place; otherwise a path (a
// database file, an iPhone backup folder or a folder of several backups) and, for a folder of
// several, the device picked among them.
class MessageSourcePreferences {
public:
    static constexpr std::string_view sourceKey = "messages.source";
    static constexpr std::string_view deviceKey = "messages.sourceDevice";

    explicit MessageSourcePreferences(Defaults& defaults);

    // An empty or non-text value reads as the default source; a device stored without a source
    // is ignored.
    MessageSource source() const;

    // Stores the path and forgets the device picked among the backups of the path chosen before.
    void choose(const std::filesystem::path& path);
    // The device among the chosen folder's backups, by its folder name or its device name.
    void chooseDevice(const std::string& device);
    // Back to the database at its usual place.
    void useDefault();

private:
    Defaults& m_defaults;
};

} // namespace tern
