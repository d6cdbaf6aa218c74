#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace tern {

// What a scan collects: timing and participants only, or the message text as well.
enum class CollectionMode { metadataOnly, withBodies };

// "metadataOnly" / "withBodies": the stored and logged values.
std::string_view toString(CollectionMode mode);
// Exact, case-sensitive; any other text gives no value.
std::optional<CollectionMode> collectionModeFromString(std::string_view text);

void to_json(nlohmann::json& json, CollectionMode mode);
void from_json(const nlohmann::json& json, CollectionMode& mode);
// The same for the insertion-ordered documents the upload payloads are built from; without these
// the library's own enum conversion would write the case's number.
void to_json(nlohmann::ordered_json& json, CollectionMode mode);
void from_json(const nlohmann::ordered_json& json, CollectionMode& mode);

} // namespace tern
