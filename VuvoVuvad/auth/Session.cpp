#include "VuvoVuvad/auth/Session.h"

#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vuvo {

namespace {

std::optional<QString> optionalText(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw tern::DecodingError(std::string("The stored session's \"") + key +
                                  "\" is not a string.");
    }
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QString Session::toJSONText() const {
    nlohmann::ordered_json json;
    json["refreshToken"] = refreshToken.toStdString();
    for (const auto& [key, value] :
         {std::pair{"uid", &uid}, std::pair{"email", &email}, std::pair{"handle", &handle}}) {
        if (*value) {
            json[key] = (*value)->toStdString();
        }
    }
    return QString::fromStdString(json.dump());
}

Session Session::fromJSONText(const QString& text) {
    const nlohmann::json json = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (!json.is_object()) {
        throw tern::DecodingError("The stored session is not a JSON object.");
    }
    const auto token = json.find("refreshToken");
    if (token == json.end() || !token->is_string()) {
        throw tern::DecodingError("The stored session has no refresh token.");
    }
    return Session{QString::fromStdString(token->get<std::string>()), optionalText(json, "uid"),
                   optionalText(json, "email"), optionalText(json, "handle")};
}

} // namespace vuvo
