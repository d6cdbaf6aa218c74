#include "core/messages/CollectionMode.h"

#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tern {

namespace {

template <typename Json>
void write(Json& json, CollectionMode mode) {
    json = std::string(toString(mode));
}

template <typename Json>
void read(const Json& json, CollectionMode& mode) {
    if (!json.is_string()) {
        throw DecodingError("The collection mode is not a string.");
    }
    const auto value = collectionModeFromString(json.template get_ref<const std::string&>());
    if (!value) {
        throw DecodingError(
            "The collection mode is not one of \"metadataOnly\" and \"withBodies\".");
    }
    mode = *value;
}

} // namespace

std::string_view toString(CollectionMode mode) {
    switch (mode) {
    case CollectionMode::metadataOnly:
        return "metadataOnly";
    case CollectionMode::withBodies:
        return "withBodies";
    }
    return "withBodies";
}

std::optional<CollectionMode> collectionModeFromString(std::string_view text) {
    if (text == "metadataOnly") {
        return CollectionMode::metadataOnly;
    }
    if (text == "withBodies") {
        return CollectionMode::withBodies;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, CollectionMode mode) {
    write(json, mode);
}

void from_json(const nlohmann::json& json, CollectionMode& mode) {
    read(json, mode);
}

void to_json(nlohmann::ordered_json& json, CollectionMode mode) {
    write(json, mode);
}

void from_json(const nlohmann::ordered_json& json, CollectionMode& mode) {
    read(json, mode);
}

} // namespace tern
