#pragma once

#include <string>

namespace tern::UUID {

// A new random (version 4) UUID in its upper-case, hyphenated 36-character form.
std::string makeString();

} // namespace tern::UUID
