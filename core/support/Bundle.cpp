#include "core/support/Bundle.h"

namespace tern {

Bundle::~Bundle() = default;

} // namespace tern
