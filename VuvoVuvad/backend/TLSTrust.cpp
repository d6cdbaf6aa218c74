#include "VuvoVuvad/backend/TLSTrust.h"

#include "VuvoVuvad/log/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace vuvo::TLSTrust {

namespace {

QList<QSslCertificate> certificatesInFile(const QString& path) {
    return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}

QList<QSslCertificate> certificatesFromEnvironment() {
    QList<QSslCertificate> found;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty() && QFileInfo(file).isFile()) {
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
