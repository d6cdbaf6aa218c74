#pragma once

#include "core/support/Error.h"

namespace tern {

// A wait or request ended because its task was asked to stop. It is never logged or counted as a
// failure, and never retried.
class CancellationError : public Error {
public:
    CancellationError()
        : Error("The operation was cancelled.") {}
};

} // namespace tern
