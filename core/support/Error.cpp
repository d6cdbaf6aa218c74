#include "core/support/Error.h"

#include <utility>

namespace tern {

Error::Error(std::string description)
    : m_description(std::move(description)) {}

} // namespace tern
