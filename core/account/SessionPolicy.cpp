#include "core/account/SessionPolicy.h"

namespace tern::SessionPolicy {

bool isSessionExpired(int status, const std::optional<std::string>& code) {
    return status == 401 && code.has_value() && *code == expiredCode;
}

} // namespace tern::SessionPolicy
