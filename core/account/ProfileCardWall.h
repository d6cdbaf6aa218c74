#pragma once

#include "core/account/CardWall.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace tern {

// The card-wall part of the profile answer ("/api/v1/profile"). Read leniently: any value under
// "cardWall" other than null means the account is walled, whatever shape the wall has.
struct ProfileCardWall {
    struct Keys {
        static constexpr std::string_view cardWall = "cardWall";
    };
    struct WallKeys {
        static constexpr std::string_view reason = "reason";
        static constexpr std::string_view sinceMs = "sinceMs";
    };

    std::optional<CardWall> cardWall;

    // data is the profile's "data" object; its other keys are ignored. Only a data value that is
    // not an object throws DecodingError. Inside the wall, a "reason" that is not a text counts as
    // missing; "sinceMs" is kept when it is a finite number above 0 (truncated toward zero) that
    // fits a signed 64-bit integer.
    static ProfileCardWall fromJSON(const nlohmann::json& data);

    bool operator==(const ProfileCardWall&) const = default;
};

// fromJSON, for decoding the profile payload generically.
void from_json(const nlohmann::json& json, ProfileCardWall& profile);

} // namespace tern
