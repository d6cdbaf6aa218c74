#pragma once

#include "core/support/Error.h"

#include <QString>

namespace vuvo {

// A folder that is not this user's alone and cannot be made so; the description says which and
// what to do.
class PrivateDirectoryError : public tern::Error {
public:
    using Error::Error;
};

// The folders where the agent keeps what no other local user may reach or replace: the
// single-instance socket with its lock, and the pages that hand sign-in addresses to the browser.
// Never a shared temporary folder, where another user could create the folder first.
namespace PrivateDirectory {

// $XDG_RUNTIME_DIR/vuvovuvad; without XDG_RUNTIME_DIR, $XDG_STATE_HOME/vuvovuvad/run (with
// ~/.local/state when XDG_STATE_HOME is unset or not absolute).
QString runtimeDirectory();

// Makes `path` a folder of this user alone: creates it with mode 0700 (its parents as needed);
// when it exists, it must be a real folder (not a symbolic link) owned by this user, and access
// for others is taken away. Its parent must belong to this user (or the system) and must not be
// writable by everyone unless it is sticky, so that the folder cannot be swapped later. Throws
// PrivateDirectoryError otherwise.
void prepare(const QString& path);

} // namespace PrivateDirectory

} // namespace vuvo
