#pragma once

#include "core/sources/MessageSource.h"
#include "core/sources/ResolvedSource.h"
#include "core/sources/SourceError.h"

#include <optional>

// What the operating system lets this process read.
namespace vuvo::Permissions {

// What probing a message source found: whether the database it resolves to can be read, what it
// resolved to, and why not when it cannot.
struct SourceAccess {
    // The source resolves to a database file that opens and yields at least one byte.
    bool readable = false;
    // What the source resolved to (the kind, the files, a backup's device); none when it did not.
    std::optional<tern::ResolvedSource> resolved;
    // Why the database cannot be read; none when it can. A finished sentence of the platform's
    // text table, naming paths and never a device's name.
    std::optional<tern::SourceError> problem;
};

// Where the Messages database comes from decides what "Full Disk Access" means: on macOS the
// permission to read the database at its usual place, here whether the chosen source (the usual
// place, a copied database or an iPhone backup) resolves to a database this process can read.
// Touches the file system on every call; safe on any thread; never throws.
SourceAccess probeMessageSource(const tern::MessageSource& source) noexcept;

// Whether the database at its usual place ("Library/Messages/chat.db" under the home directory)
// can be opened and yields at least one byte.
bool hasFullDiskAccess() noexcept;

} // namespace vuvo::Permissions
