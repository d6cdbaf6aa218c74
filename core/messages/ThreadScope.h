#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace tern {

// Which conversations a scan collects: those with someone the assistant knows, or all of them.
enum class ThreadScope { knownContactsOnly, allThreads };

// "knownContactsOnly" / "allThreads": the stored and logged values.
std::string_view toString(ThreadScope scope);
// Exact, case-sensitive; any other text gives no value.
std::optional<ThreadScope> threadScopeFromString(std::string_view text);

void to_json(nlohmann::json& json, ThreadScope scope);
void from_json(const nlohmann::json& json, ThreadScope& scope);
// The same for the insertion-ordered documents the upload payloads are built from; without these
// the library's own enum conversion would write the case's number.
void to_json(nlohmann::ordered_json& json, ThreadScope scope);
void from_json(const nlohmann::ordered_json& json, ThreadScope& scope);

} // namespace tern
