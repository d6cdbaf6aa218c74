#pragma once

#include "core/support/Bytes.h"

#include <string_view>

namespace tern::testing {

// An attributedBody blob in the typed-stream form Messages writes: the "streamtyped" header, the
// class chain NSMutableAttributedString / NSAttributedString / NSObject, then NSMutableString and
// NSString, the '+' run with its length (short form, or 0x81 LL HH past 127 bytes) and the UTF-8
// text, followed by the attribute runs that real blobs carry.
Bytes typedStreamBlob(std::string_view text);

} // namespace tern::testing
