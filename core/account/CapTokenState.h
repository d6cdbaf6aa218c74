#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace tern {

// The billing cap answer ("/api/v1/billing/cap-state"): whether a card is on file and how many of
// the included tokens are left. Every field may be missing. Compared field by field.
struct CapTokenState {
    std::optional<bool> cardOnFile;
    std::optional<bool> cardRequired;
    std::optional<std::int64_t> tokensRemaining;
    std::optional<std::int64_t> includedTokens;

    // No card on file (known, not merely absent) and either the backend asks for one, or an
    // included allowance of at least one token is used up.
    bool isOutOfTokens() const;

    bool operator==(const CapTokenState&) const = default;
};

// Keys are the field names. Reading: a missing or null key gives no value; a value of the wrong
// type throws DecodingError. Writing omits absent fields.
void to_json(nlohmann::json& json, const CapTokenState& state);
void from_json(const nlohmann::json& json, CapTokenState& state);

} // namespace tern
