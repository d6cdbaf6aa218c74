#pragma once

#include "core/support/Error.h"

namespace vuvo {

// The settings file could not be written. Cursors depend on every write reaching the disk, so a
// failed write is raised to whoever awaits its durability, never passed over.
class SettingsError : public tern::Error {
public:
    using Error::Error;
};

} // namespace vuvo
