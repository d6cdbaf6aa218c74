#pragma once

#include <optional>
#include <string>
#include <string_view>

// How the backend says an upload was refused because the account needs a payment method.
namespace tern::CardWallSignal {

// The start of the refusal's error text; what follows it is not read.
inline constexpr std::string_view errorPrefix = "card_required:";

// True exactly for status 403 with an error text that begins with "card_required:"
// (case-sensitive).
bool isCardRequired(int status, const std::optional<std::string>& error);

} // namespace tern::CardWallSignal
