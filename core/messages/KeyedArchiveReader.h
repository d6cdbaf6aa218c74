#pragma once

#include "core/messages/BinaryPlistScan.h"
#include "core/support/Bytes.h"

#include <optional>
#include <string>

// Reads a keyed archive (binary property list "bplist00" with $archiver, $top and $objects) of an
// attributed string and gives back its plain text. Only an archive whose root object is an
// NSAttributedString (or a subclass) is accepted; anything else, malformed or not, gives nothing.
// The property list is measured before it is parsed, and one outside the limits is not parsed.
namespace tern::KeyedArchiveReader {

// What reading one archive came to.
struct Reading {
    std::optional<std::string> text;
    // The measure taken before parsing; the archive was parsed only when it is within bounds.
    BinaryPlistScan::Shape shape;
};

Reading read(ByteView archive, const BinaryPlistScan::Limits& limits = {});

// read(archive).text
std::optional<std::string> attributedStringText(ByteView archive);

} // namespace tern::KeyedArchiveReader
