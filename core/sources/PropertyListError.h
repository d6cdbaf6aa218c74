#pragma once

#include "core/support/Error.h"

#include <string>

namespace tern {

// A property list that was not read: too large, nested too deep, damaged, or of the wrong shape.
// `reason` completes a sentence about the file ("is nested more than 32 levels deep"), so callers
// can name the file in front of it; the description is that sentence about "The property list".
class PropertyListError : public Error {
public:
    explicit PropertyListError(std::string reason);

    const std::string& reason() const noexcept { return m_reason; }

private:
    std::string m_reason;
};

} // namespace tern
