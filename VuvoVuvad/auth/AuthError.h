#pragma once

#include "core/account/SignInFailure.h"
#include "core/support/Error.h"

#include <optional>
#include <string>

namespace vuvo {

// A browser sign-in that did not produce a code. The description is the message; `failure` is set
// only when the web site itself answered with an "error" value, so that the auth service can tell
// "no account" from everything else.
class AuthError : public tern::Error {
public:
    explicit AuthError(std::string message,
                       std::optional<tern::SignInFailure> failure = std::nullopt);

    const std::string& message() const noexcept { return description(); }
    const std::optional<tern::SignInFailure>& failure() const noexcept { return m_failure; }

private:
    std::optional<tern::SignInFailure> m_failure;
};

} // namespace vuvo
