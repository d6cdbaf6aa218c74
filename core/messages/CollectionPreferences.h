#pragma once

#include "core/messages/CollectionMode.h"
#include "core/messages/ThreadScope.h"

#include <string_view>

namespace tern {

class Defaults;

// The two collection choices, read from and written to the settings store on every access.
class CollectionPreferences {
public:
    static constexpr std::string_view modeKey = "collection.mode";
    static constexpr std::string_view scopeKey = "collection.scope";
    static constexpr CollectionMode defaultMode = CollectionMode::withBodies;
    static constexpr ThreadScope defaultScope = ThreadScope::knownContactsOnly;

    explicit CollectionPreferences(Defaults& defaults);

    // Nothing stored or an unknown text reads as the default; the store is left as it is.
    CollectionMode mode() const;
    void setMode(CollectionMode mode);

    ThreadScope scope() const;
    void setScope(ThreadScope scope);

private:
    Defaults& m_defaults;
};

} // namespace tern
