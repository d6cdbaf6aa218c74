#pragma once

#include <optional>
#include <string>
#include <string_view>

// How the agent asks the backend for long sessions and recognises the answer that ends one.
namespace tern::SessionPolicy {

// Sent on every backend request: sessions of this client last seven days.
inline constexpr std::string_view headerName = "x-session-policy";
inline constexpr std::string_view headerValue = "7d";

// The envelope's "code" with which the backend says the session is over.
inline constexpr std::string_view expiredCode = "session_expired";

// True exactly for status 401 with the code "session_expired" (case-sensitive).
bool isSessionExpired(int status, const std::optional<std::string>& code);

} // namespace tern::SessionPolicy
