#include "VuvoVuvad/platform/Permissions.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vuvo::Permissions {

bool hasFullDiskAccess() noexcept {
    try {
        const QByteArray path =
            QFile::encodeName(QDir::homePath() + QStringLiteral("/Library/Messages/chat.db"));
        // Non-blocking so that a FIFO in its place answers at once instead of waiting for a
        // writer; it changes nothing for a regular file.
        const int descriptor =
            ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (descriptor < 0) {
            return false;
        }
        char byte = 0;
        ssize_t count = 0;
        do {
            count = ::read(descriptor, &byte, 1);
        } while (count < 0 && errno == EINTR);
        // A close error says nothing about whether the file could be read.
        (void)::close(descriptor);
        return count == 1;
    } catch (...) {
        // Only an allocation failure can get here; the probe answers "no access" rather than throw.
        return false;
    }
}

} // namespace vuvo::Permissions
