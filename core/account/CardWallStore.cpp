#include "core/account/CardWallStore.h"

#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tern {

CardWallStore::CardWallStore(Defaults& defaults)
    : m_defaults(&defaults) {}

CardWallState CardWallStore::load() const {
    const std::optional<Bytes> stored = m_defaults->data(key);
    if (!stored) {
        return {};
    }
    // Unreadable state counts as none: the agent starts unwalled and probes as usual. The value
    // is not removed here; the next change of state overwrites it.
    try {
        return CardWallState::fromJSON(nlohmann::json::parse(stored->begin(), stored->end()));
    } catch (const nlohmann::json::exception&) {
        return {};
    } catch (const DecodingError&) {
        return {};
    }
}

void CardWallStore::save(const CardWallState& state) {
    std::string encoded;
    try {
        encoded = state.toJSON().dump();
    } catch (const nlohmann::json::exception&) {
        // A reason text that is not valid UTF-8 cannot be written as JSON; keep what is stored.
        return;
    }
    m_defaults->setData(key, Bytes(encoded.begin(), encoded.end()));
}

} // namespace tern
