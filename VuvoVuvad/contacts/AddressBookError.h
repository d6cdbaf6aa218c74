#pragma once

#include "core/support/Error.h"

namespace vuvo {

// The address book could not be read. The description names the address book's folder, never a
// contact or a file named after one.
class AddressBookError : public tern::Error {
public:
    using Error::Error;
};

} // namespace vuvo
