#include "core/messages/ThreadScope.h"

#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tern {

namespace {

template <typename Json>
void write(Json& json, ThreadScope scope) {
    json = std::string(toString(scope));
}

template <typename Json>
void read(const Json& json, ThreadScope& scope) {
    if (!json.is_string()) {
        throw DecodingError("The thread scope is not a string.");
    }
    const auto value = threadScopeFromString(json.template get_ref<const std::string&>());
    if (!value) {
        throw DecodingError(
            "The thread scope is not one of \"knownContactsOnly\" and \"allThreads\".");
    }
    scope = *value;
}

} // namespace

std::string_view toString(ThreadScope scope) {
    switch (scope) {
    case ThreadScope::knownContactsOnly:
        return "knownContactsOnly";
    case ThreadScope::allThreads:
        return "allThreads";
    }
    return "knownContactsOnly";
}

std::optional<ThreadScope> threadScopeFromString(std::string_view text) {
    if (text == "knownContactsOnly") {
        return ThreadScope::knownContactsOnly;
    }
    if (text == "allThreads") {
        return ThreadScope::allThreads;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, ThreadScope scope) {
    write(json, scope);
}

void from_json(const nlohmann::json& json, ThreadScope& scope) {
    read(json, scope);
}

void to_json(nlohmann::ordered_json& json, ThreadScope scope) {
    write(json, scope);
}

void from_json(const nlohmann::ordered_json& json, ThreadScope& scope) {
    read(json, scope);
}

} // namespace tern
