#include "core/account/CardWallSignal.h"

namespace tern::CardWallSignal {

bool isCardRequired(int status, const std::optional<std::string>& error) {
    return status == 403 && error.has_value() && error->starts_with(errorPrefix);
}

} // namespace tern::CardWallSignal
