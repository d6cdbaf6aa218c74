#include "VuvoVuvad/backend/TLSTrust.h"

#include "VuvoVuvad/log/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vuvo::TLSTrust {

namespace {

// A PEM file of certificates is small: a bundle of every public CA is about 200 KB.
constexpr qint64 largestCertificateFile = 1024 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor)
        : m_descriptor(descriptor) {}
    ~FileDescriptor() {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return m_descriptor; }

private:
    int m_descriptor;
};

bool isSmallRegularFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_size <= largestCertificateFile;
}

// The contents of a regular file (after symbolic links) of at most largestCertificateFile bytes;
// nothing for anything else. A folder of certificates may hold anything: a FIFO would block a
// plain open until someone writes to it, a device such as /dev/zero never ends, and a huge file
// would be read whole at start-up. Only a regular file is opened, without blocking, and the
// opened descriptor is checked again, since the entry may have changed in between.
std::optional<QByteArray> readCertificateFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0 || !isSmallRegularFile(info)) {
        return std::nullopt;
    }
    const FileDescriptor file(
        ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !isSmallRegularFile(info)) {
        return std::nullopt;
    }
    // Read up to one byte past the size fstat gave, so a file that grew since is turned down.
    const qsizetype size = static_cast<qsizetype>(info.st_size);
    QByteArray contents(size + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = ::read(file.get(), contents.data() + filled,
                                   static_cast<size_t>(contents.size() - filled));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        filled += got;
    }
    if (filled > size) {
        return std::nullopt;
    }
    contents.truncate(filled);
    return contents;
}

QList<QSslCertificate> certificatesInFile(const QString& path) {
    const std::optional<QByteArray> contents = readCertificateFile(path);
    return contents ? QSslCertificate::fromData(*contents, QSsl::Pem) : QList<QSslCertificate>();
}

QList<QSslCertificate> certificatesFromEnvironment() {
    QList<QSslCertificate> found;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty()) {
        found += certificatesInFile(file);
    }
    const QStringList directories =
        qEnvironmentVariable("SSL_CERT_DIR").split(u':', Qt::SkipEmptyParts);
    for (const QString& directory : directories) {
        const QFileInfoList entries =
            QDir(directory).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo& entry : entries) {
            found += certificatesInFile(entry.absoluteFilePath());
        }
    }
    return found;
}

} // namespace

qsizetype installTrustedCertificates(const Logger* log) {
    QList<QSslCertificate> trusted = QSslConfiguration::systemCaCertificates();
    qsizetype added = 0;
    for (const QSslCertificate& certificate : certificatesFromEnvironment()) {
        if (!certificate.isNull() && !trusted.contains(certificate)) {
            trusted.append(certificate);
            ++added;
        }
    }

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(trusted);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QSslConfiguration::setDefaultConfiguration(configuration);

    if (log != nullptr) {
        log->info(QStringLiteral("trusting %1 certificates from SSL_CERT_FILE and SSL_CERT_DIR "
                                 "besides the system's")
                      .arg(added));
    }
    return added;
}

} // namespace vuvo::TLSTrust
