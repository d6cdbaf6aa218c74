#pragma once

#include <QtGlobal>

namespace vuvo {

class Logger;

// Qt trusts the system's CA store but, unlike OpenSSL's own tools, ignores SSL_CERT_FILE and
// SSL_CERT_DIR. Honouring them lets a test or demo backend with its own CA be reached with
// verification on. Trust is set once, in the default TLS configuration, before the first request:
// a connection that Qt keeps open carries the trust of the request that opened it, so per-request
// settings would not apply reliably.
namespace TLSTrust {

// Sets the default TLS configuration's CA list to the system CAs plus every PEM certificate in
// the file SSL_CERT_FILE and in the files of the directories listed in SSL_CERT_DIR (separated by
// ':'), when set. Only regular files (symbolic links followed) of up to 1 MiB are read, opened
// without blocking; FIFOs, devices and larger files are passed over. Peer verification stays on.
// Returns how many certificates were added beyond the system's, and logs that count (nothing
// else) at info level when `log` is given.
qsizetype installTrustedCertificates(const Logger* log = nullptr);

} // namespace TLSTrust

} // namespace vuvo
