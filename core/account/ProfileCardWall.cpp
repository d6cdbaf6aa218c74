#include "core/account/ProfileCardWall.h"

#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tern {

namespace {

using Json = nlohmann::json;

// 2^63, exactly representable as a double: the first value a signed 64-bit integer cannot hold.
constexpr double int64Limit = 9223372036854775808.0;

std::optional<std::string> lenientReason(const Json& wall) {
    const auto it = wall.find(ProfileCardWall::WallKeys::reason);
    if (it == wall.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::int64_t> lenientSinceMs(const Json& wall) {
    const auto it = wall.find(ProfileCardWall::WallKeys::sinceMs);
    if (it == wall.end()) {
        return std::nullopt;
    }
    // Integers are taken exactly rather than through a double, which would round those above
    // 2^53; the accepted range is the same.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value == 0 ||
            value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value <= 0) {
            return std::nullopt;
        }
        return value;
    }
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (!std::isfinite(value) || value <= 0 || value >= int64Limit) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

} // namespace

ProfileCardWall ProfileCardWall::fromJSON(const nlohmann::json& data) {
    if (!data.is_object()) {
        throw DecodingError("The profile is not a JSON object.");
    }
    const auto it = data.find(Keys::cardWall);
    if (it == data.end() || it->is_null()) {
        return ProfileCardWall{};
    }
    if (!it->is_object()) {
        return ProfileCardWall{CardWall{CardWall::Reason::other({}), std::nullopt}};
    }
    return ProfileCardWall{
        CardWall{CardWall::Reason::fromRaw(lenientReason(*it)), lenientSinceMs(*it)}};
}

void from_json(const nlohmann::json& json, ProfileCardWall& profile) {
    profile = ProfileCardWall::fromJSON(json);
}

} // namespace tern
