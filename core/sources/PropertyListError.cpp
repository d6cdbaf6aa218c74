#include "core/sources/PropertyListError.h"

#include <utility>

namespace tern {

PropertyListError::PropertyListError(std::string reason)
    : Error("The property list " + reason + ".")
    , m_reason(std::move(reason)) {}

} // namespace tern
