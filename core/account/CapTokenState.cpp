#include "core/account/CapTokenState.h"

#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace tern {

namespace {

using Json = nlohmann::json;

// Missing and null both mean absent.
const Json* presentValue(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::optional<bool> optionalBoolean(const Json& object, const char* key) {
    const Json* value = presentValue(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        throw DecodingError(std::string("The billing cap state's \"") + key +
                            "\" is not a boolean.");
    }
    return value->get<bool>();
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* key) {
    const Json* value = presentValue(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    // 1.5 and "1" are not integers; neither is a count beyond the signed 64-bit range.
    const bool fits = value->is_number_integer() &&
                      (!value->is_number_unsigned() ||
                       value->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
        throw DecodingError(std::string("The billing cap state's \"") + key +
                            "\" is not a 64-bit integer.");
    }
    return value->get<std::int64_t>();
}

template <typename T>
void writeIfPresent(Json& json, const char* key, const std::optional<T>& value) {
    if (value) {
        json[key] = *value;
    }
}

} // namespace

bool CapTokenState::isOutOfTokens() const {
    // A missing cardOnFile is not read as "no card".
    if (!cardOnFile.has_value() || *cardOnFile) {
        return false;
    }
    if (cardRequired.value_or(false)) {
        return true;
    }
    return includedTokens.has_value() && *includedTokens >= 1 && tokensRemaining.has_value() &&
           *tokensRemaining <= 0;
}

void to_json(nlohmann::json& json, const CapTokenState& state) {
    json = Json::object();
    writeIfPresent(json, "cardOnFile", state.cardOnFile);
    writeIfPresent(json, "cardRequired", state.cardRequired);
    writeIfPresent(json, "tokensRemaining", state.tokensRemaining);
    writeIfPresent(json, "includedTokens", state.includedTokens);
}

void from_json(const nlohmann::json& json, CapTokenState& state) {
    if (!json.is_object()) {
        throw DecodingError("The billing cap state is not a JSON object.");
    }
    state = CapTokenState{
        optionalBoolean(json, "cardOnFile"),
        optionalBoolean(json, "cardRequired"),
        optionalInteger(json, "tokensRemaining"),
        optionalInteger(json, "includedTokens"),
    };
}

} // namespace tern
