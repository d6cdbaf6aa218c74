#include "VuvoVuvad/platform/Permissions.h"

#include "core/sources/PathProbe.h"
#include "core/sources/SourceTexts.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace vuvo::Permissions {

namespace {

using Kind = tern::SourceError::Kind;

// Reads one byte of the file: 1 when it gave one, 0 for an empty file, -errno when it cannot be
// opened or read. Non-blocking so that a FIFO in its place answers at once instead of waiting for
// a writer; it changes nothing for a regular file.
int readOneByte(const std::filesystem::path& path) noexcept {
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return -errno;
    }
    char byte = 0;
    ssize_t count = 0;
    do {
        count = ::read(descriptor, &byte, 1);
    } while (count < 0 && errno == EINTR);
    const int error = errno;
    // A close error says nothing about whether the file could be read.
    (void)::close(descriptor);
    return count < 0 ? -error : static_cast<int>(count);
}

tern::SourceError cannotRead(const std::filesystem::path& path, int error) {
    const tern::SourceTexts& texts = tern::SourceTexts::current();
    if (error == EACCES || error == EPERM) {
        return tern::SourceError(Kind::permissionDenied, texts.permissionDenied(path.string()),
                                 path);
    }
    return tern::SourceError(
        Kind::sourceUnreadable,
        texts.sourceUnreadable(path.string(), tern::PathProbe::describe(error)), path);
}

} // namespace

SourceAccess probeMessageSource(const tern::MessageSource& source) noexcept {
    SourceAccess access;
    try {
        access.resolved = source.resolve();
        const std::filesystem::path& database = access.resolved->files.database;
        const int read = readOneByte(database);
        if (read == 1) {
            access.readable = true;
        } else if (read == 0) {
            access.problem = tern::SourceError(
                Kind::notADatabase, tern::SourceTexts::current().notADatabase(database.string()),
                database);
        } else {
            access.problem = cannotRead(database, -read);
        }
    } catch (const tern::SourceError& error) {
        try {
            access.problem = error;
        } catch (...) {
            // Out of memory copying the sentence: still not readable.
        }
    } catch (...) {
        // Only an allocation failure can get here; the probe answers "not readable" rather than
        // throw, and leaves the problem unnamed.
        access.readable = false;
    }
    return access;
}

bool hasFullDiskAccess() noexcept {
    return probeMessageSource(tern::MessageSource()).readable;
}

} // namespace vuvo::Permissions
