#pragma once

#include "core/support/CancellationError.h"

#include <exception>
#include <stop_token>

namespace vuvo {

// Ends the calling task with tern::CancellationError when it has been asked to stop. Long-running
// tasks call it between steps so that a stop request takes effect at the next step, not after the
// whole activity.
inline void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) {
        throw tern::CancellationError();
    }
}

// Whether an exception is the cancellation of a wait or request, which callers never report as a
// failure.
inline bool isCancellation(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const tern::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vuvo
