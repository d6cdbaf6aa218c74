#pragma once

#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vuvo::devserver {

// A throw-away certificate authority for HTTPS on loopback. Its certificate is what clients trust
// (SSL_CERT_FILE or their own CA setting); it signs one server certificate per start. The CA is
// kept in the data directory and used again while it is valid for at least another day, so a
// client that trusts it survives a restart of the server.
class CertificateAuthority {
public:
    // The PEM files of a server identity, written into the data directory.
    struct ServerIdentity {
        std::filesystem::path certificateFile; // server certificate, then the CA certificate
        std::filesystem::path keyFile;         // mode 0600
    };

    // Loads "ca.pem" and "ca-key.pem" from the directory when they hold a usable CA; otherwise
    // makes a new one and writes them (the certificate with mode 0644, the key with 0600).
    static CertificateAuthority loadOrCreate(const std::filesystem::path& directory);

    // A fresh certificate for 127.0.0.1, ::1 and localhost, valid from an hour ago for 30 days,
    // written as "server.pem" and "server-key.pem".
    ServerIdentity issueServerIdentity(const std::filesystem::path& directory) const;

    const std::filesystem::path& certificateFile() const noexcept { return m_certificateFile; }

private:
    struct X509Free {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    using Certificate = std::unique_ptr<X509, X509Free>;
    using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

    CertificateAuthority(Certificate certificate, Key key, std::filesystem::path file);

    static Key generateKey();
    static Certificate makeCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer,
                                       EVP_PKEY* issuerKey, bool isAuthority);

    Certificate m_certificate;
    Key m_key;
    std::filesystem::path m_certificateFile;
};

} // namespace vuvo::devserver
