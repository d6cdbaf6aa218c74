#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tern {

// The account's billing wall: while one stands, the backend refuses uploads. Compared field by
// field.
struct CardWall {
    // Why the account is walled. The backend's texts are kept as they come: a text the agent does
    // not know, or none at all, is still a wall (`other`).
    struct Reason {
        enum class Kind { trialExpired, cardLost, tokensExhausted, other };

        Kind kind = Kind::other;
        // The text an `other` reason carries; not read for the known kinds.
        std::string otherText;

        static Reason trialExpired() { return Reason{Kind::trialExpired, {}}; }
        static Reason cardLost() { return Reason{Kind::cardLost, {}}; }
        static Reason tokensExhausted() { return Reason{Kind::tokensExhausted, {}}; }
        static Reason other(std::string text) { return Reason{Kind::other, std::move(text)}; }

        // "trial_expired", "card_lost" and "tokens_exhausted" (exact, case-sensitive) give their
        // kinds; any other text gives `other` with that text; no text gives `other` with "".
        static Reason fromRaw(const std::optional<std::string>& raw);

        // The backend's text for the reason: the known kinds' texts, or the carried text.
        std::string raw() const;

        // Same kind and, for `other`, the same text.
        bool operator==(const Reason& rhs) const;
    };

    Reason reason;
    // When the wall began, in milliseconds as the server gives it; stored and compared, never
    // interpreted.
    std::optional<std::int64_t> sinceMs;

    bool operator==(const CardWall&) const = default;
};

// {"reason": raw text, "sinceMs": integer}; "sinceMs" only when present. Reading accepts a missing
// or null "reason" (a wall with reason `other` and no text) and a missing or null "sinceMs"; any
// value of the wrong type throws DecodingError.
void to_json(nlohmann::json& json, const CardWall& wall);
void from_json(const nlohmann::json& json, CardWall& wall);
void to_json(nlohmann::ordered_json& json, const CardWall& wall);
void from_json(const nlohmann::ordered_json& json, CardWall& wall);

} // namespace tern
