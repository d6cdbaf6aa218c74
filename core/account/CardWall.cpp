#include "core/account/CardWall.h"

#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string_view>

namespace tern {

namespace {

constexpr std::string_view trialExpiredText = "trial_expired";
constexpr std::string_view cardLostText = "card_lost";
constexpr std::string_view tokensExhaustedText = "tokens_exhausted";

constexpr const char* reasonKey = "reason";
constexpr const char* sinceMsKey = "sinceMs";

template <typename Json>
void writeWall(Json& json, const CardWall& wall) {
    json = Json::object();
    json[reasonKey] = wall.reason.raw();
    if (wall.sinceMs) {
        json[sinceMsKey] = *wall.sinceMs;
    }
}

// Missing and null both mean absent.
template <typename Json>
const Json* presentValue(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

template <typename Json>
void readWall(const Json& json, CardWall& wall) {
    if (!json.is_object()) {
        throw DecodingError("The card wall is not a JSON object.");
    }

    std::optional<std::string> reason;
    if (const Json* value = presentValue(json, reasonKey)) {
        if (!value->is_string()) {
            throw DecodingError("The card wall's \"reason\" is not a text.");
        }
        reason = value->template get<std::string>();
    }

    std::optional<std::int64_t> sinceMs;
    if (const Json* value = presentValue(json, sinceMsKey)) {
        // 1.5 and "1" are not integers; neither is a number beyond the signed 64-bit range.
        const bool fits =
            value->is_number_integer() &&
            (!value->is_number_unsigned() ||
             value->template get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        if (!fits) {
            throw DecodingError("The card wall's \"sinceMs\" is not a 64-bit integer.");
        }
        sinceMs = value->template get<std::int64_t>();
    }

    wall = CardWall{CardWall::Reason::fromRaw(reason), sinceMs};
}

} // namespace

CardWall::Reason CardWall::Reason::fromRaw(const std::optional<std::string>& raw) {
    if (!raw) {
        return other({});
    }
    if (*raw == trialExpiredText) {
        return trialExpired();
    }
    if (*raw == cardLostText) {
        return cardLost();
    }
    if (*raw == tokensExhaustedText) {
        return tokensExhausted();
    }
    return other(*raw);
}

std::string CardWall::Reason::raw() const {
    switch (kind) {
    case Kind::trialExpired:
        return std::string(trialExpiredText);
    case Kind::cardLost:
        return std::string(cardLostText);
    case Kind::tokensExhausted:
        return std::string(tokensExhaustedText);
    case Kind::other:
        break;
    }
    return otherText;
}

bool CardWall::Reason::operator==(const Reason& rhs) const {
    return kind == rhs.kind && (kind != Kind::other || otherText == rhs.otherText);
}

void to_json(nlohmann::json& json, const CardWall& wall) {
    writeWall(json, wall);
}

void from_json(const nlohmann::json& json, CardWall& wall) {
    readWall(json, wall);
}

void to_json(nlohmann::ordered_json& json, const CardWall& wall) {
    writeWall(json, wall);
}

void from_json(const nlohmann::ordered_json& json, CardWall& wall) {
    readWall(json, wall);
}

} // namespace tern
