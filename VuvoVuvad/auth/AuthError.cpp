#include "VuvoVuvad/auth/AuthError.h"

#include <utility>

namespace vuvo {

AuthError::AuthError(std::string message, std::optional<tern::SignInFailure> failure)
    : tern::Error(std::move(message))
    , m_failure(std::move(failure)) {}

} // namespace vuvo
