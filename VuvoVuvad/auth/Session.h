#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <optional>

namespace vuvo {

// What keeps the user signed in across launches, stored as JSON in the keychain item "session":
// {"refreshToken", "uid", "email", "handle"}, absent fields left out. Compared field by field.
struct Session {
    QString refreshToken;
    std::optional<QString> uid;
    std::optional<QString> email;
    std::optional<QString> handle;

    // A session whose refresh token is empty does not sign anyone in.
    bool isUsable() const noexcept { return !refreshToken.isEmpty(); }

    // Compact JSON, keys in the order above.
    QString toJSONText() const;
    // "refreshToken" is a required string; the others may be missing or null. Throws
    // tern::DecodingError for text that is not such an object.
    static Session fromJSONText(const QString& text);

    bool operator==(const Session&) const = default;
};

} // namespace vuvo
