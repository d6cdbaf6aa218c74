#include "core/sources/MessageSourcePreferences.h"

#include "core/support/Defaults.h"

#include <optional>

namespace tern {

MessageSourcePreferences::MessageSourcePreferences(Defaults& defaults)
    : m_defaults(defaults) {}

MessageSource MessageSourcePreferences::source() const {
    const std::optional<std::string> path = m_defaults.string(std::string(sourceKey));
    if (!path || path->empty()) {
        return MessageSource();
    }
    std::optional<std::string> device = m_defaults.string(std::string(deviceKey));
    if (device && device->empty()) {
        device.reset();
    }
    return MessageSource(*path, std::move(device));
}

void MessageSourcePreferences::choose(const std::filesystem::path& path) {
    // The device first: a source stored without its old device never names a device of another
    // folder, even when the second write fails.
    m_defaults.remove(std::string(deviceKey));
    m_defaults.setString(std::string(sourceKey), path.string());
}

void MessageSourcePreferences::chooseDevice(const std::string& device) {
    m_defaults.setString(std::string(deviceKey), device);
}

void MessageSourcePreferences::useDefault() {
    m_defaults.remove(std::string(deviceKey));
    m_defaults.remove(std::string(sourceKey));
}

} // namespace tern
