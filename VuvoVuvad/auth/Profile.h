#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <optional>

namespace vuvo {

// The account fields of the profile answer ("data" of GET /api/v1/profile); the answer's other
// keys (the card wall) are read elsewhere. Compared field by field.
struct Profile {
    std::optional<QString> uid;
    std::optional<QString> email;
    std::optional<QString> handle;

    // Each key may be missing or null. Throws tern::DecodingError when `data` is not an object or
    // one of the three is neither a string nor null.
    static Profile fromJSON(const nlohmann::json& data);

    bool operator==(const Profile&) const = default;
};

} // namespace vuvo
