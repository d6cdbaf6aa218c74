#pragma once

// What the operating system lets this process read.
namespace vuvo::Permissions {

// Whether the live Messages database ("Library/Messages/chat.db" under the home directory) can be
// opened and yields at least one byte. Touches the file system on every call; safe on any thread;
// never throws.
bool hasFullDiskAccess() noexcept;

} // namespace vuvo::Permissions
