#include "core/messages/CollectionPreferences.h"

#include "core/support/Defaults.h"

#include <string>

namespace tern {

CollectionPreferences::CollectionPreferences(Defaults& defaults)
    : m_defaults(defaults) {}

// A value of another type reads as no string, and an unknown text as no case: both give the
// default, and the store keeps what it had until the user chooses again.
CollectionMode CollectionPreferences::mode() const {
    const auto stored = m_defaults.string(std::string(modeKey));
    if (!stored) {
        return defaultMode;
    }
    return collectionModeFromString(*stored).value_or(defaultMode);
}

void CollectionPreferences::setMode(CollectionMode mode) {
    m_defaults.setString(std::string(modeKey), std::string(toString(mode)));
}

ThreadScope CollectionPreferences::scope() const {
    const auto stored = m_defaults.string(std::string(scopeKey));
    if (!stored) {
        return defaultScope;
    }
    return threadScopeFromString(*stored).value_or(defaultScope);
}

void CollectionPreferences::setScope(ThreadScope scope) {
    m_defaults.setString(std::string(scopeKey), std::string(toString(scope)));
}

} // namespace tern
