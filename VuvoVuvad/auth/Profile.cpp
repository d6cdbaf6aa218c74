#include "VuvoVuvad/auth/Profile.h"

#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vuvo {

Profile Profile::fromJSON(const nlohmann::json& data) {
    if (!data.is_object()) {
        throw tern::DecodingError("The profile is not a JSON object.");
    }
    const auto field = [&data](const char* key) -> std::optional<QString> {
        const auto it = data.find(key);
        if (it == data.end() || it->is_null()) {
            return std::nullopt;
        }
        if (!it->is_string()) {
            throw tern::DecodingError(std::string("The profile's \"") + key +
                                      "\" is not a string.");
        }
        return QString::fromStdString(it->get<std::string>());
    };
    return Profile{field("uid"), field("email"), field("handle")};
}

} // namespace vuvo
