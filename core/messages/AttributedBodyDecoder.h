#pragma once

#include "core/support/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// Gets the plain text out of a message's archived attributed string (the `attributedBody` blob of
// the Messages database): a keyed archive is read properly, the older typed stream is scanned.
namespace tern::AttributedBodyDecoder {

// The message text, or nothing. Never throws, whatever the bytes, and its work is bounded: a
// keyed archive beyond the reader's limits gives nothing at once.
std::optional<std::string> decode(ByteView blob);

// The byte-level scan of a typed stream: after the first "NSString" (else "NSMutableString"),
// the first run introduced by '+' and a length whose bytes are valid, non-empty UTF-8.
std::optional<std::string> decodeTypedStream(ByteView blob);

// The index just past the end of the pattern's first occurrence in bytes.
std::optional<std::size_t> firstIndex(ByteView pattern, ByteView bytes);

// A typed-stream length at index: 0x00-0x7F itself; 0x81/0x82/0x83 followed by 2/4/8 bytes,
// little-endian (8 bytes read as signed). Gives the length and the index after the field.
std::optional<std::pair<std::int64_t, std::size_t>> readVariableLength(ByteView bytes,
                                                                       std::size_t index);

} // namespace tern::AttributedBodyDecoder
