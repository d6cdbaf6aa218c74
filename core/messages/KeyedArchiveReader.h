#pragma once

#include "core/support/Bytes.h"

#include <optional>
#include <string>

// Reads a keyed archive (binary property list "bplist00" with $archiver, $top and $objects) of an
// attributed string and gives back its plain text. Only an archive whose root object is an
// NSAttributedString (or a subclass) is accepted; anything else, malformed or not, gives nothing.
namespace tern::KeyedArchiveReader {

std::optional<std::string> attributedStringText(ByteView archive);

} // namespace tern::KeyedArchiveReader
