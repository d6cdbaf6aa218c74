#include "devserver/CertificateAuthority.h"

#include "core/support/Error.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vuvo::devserver {
namespace {

constexpr long validFromSeconds = -60L * 60;
constexpr long validForSeconds = 30L * 24 * 60 * 60;
constexpr std::time_t reuseMarginSeconds = 24 * 60 * 60;

std::string openSSLReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no reason given";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

[[noreturn]] void fail(const std::string& what) {
    throw tern::Error(what + " (" + openSSLReason() + ").");
}

struct BIOFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BIOPointer = std::unique_ptr<BIO, BIOFree>;

std::string pemText(const std::function<int(BIO*)>& write) {
    BIOPointer bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        fail("Could not encode a certificate or key as PEM");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(length));
}

// Written beside the target and renamed over it, so a reader never sees half a file; the mode is
// set explicitly because the umask must not widen or narrow it.
void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw tern::FileSystemError("Could not create " + temporary.string() + ": " +
                                    std::strerror(errno) + ".");
    }
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t written = 0;
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            written += std::size_t(n);
        }
    }
    const int savedErrno = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(temporary.c_str());
        throw tern::FileSystemError("Could not write " + temporary.string() + ": " +
                                    std::strerror(savedErrno) + ".");
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        throw tern::FileSystemError("Could not move " + temporary.string() + " to " +
                                    path.string() + ": " + error.message() + ".");
    }
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (extension == nullptr) {
        fail(std::string("Could not build the certificate extension ") + OBJ_nid2sn(nid));
    }
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) {
        fail(std::string("Could not add the certificate extension ") + OBJ_nid2sn(nid));
    }
}

bool usableAuthority(X509* certificate, EVP_PKEY* key) {
    std::time_t now = std::time(nullptr);
    std::time_t soon = now + reuseMarginSeconds;
    return X509_check_private_key(certificate, key) == 1 && X509_check_ca(certificate) >= 1 &&
           X509_cmp_time(X509_get0_notBefore(certificate), &now) < 0 &&
           X509_cmp_time(X509_get0_notAfter(certificate), &soon) > 0;
}

} // namespace

CertificateAuthority::CertificateAuthority(Certificate certificate, Key key,
                                           std::filesystem::path file)
    : m_certificate(std::move(certificate))
    , m_key(std::move(key))
    , m_certificateFile(std::move(file)) {}

CertificateAuthority CertificateAuthority::loadOrCreate(const std::filesystem::path& directory) {
    const std::filesystem::path certificateFile = directory / "ca.pem";
    const std::filesystem::path keyFile = directory / "ca-key.pem";

    {
        BIOPointer certificateBIO(BIO_new_file(certificateFile.c_str(), "r"));
        BIOPointer keyBIO(BIO_new_file(keyFile.c_str(), "r"));
        if (certificateBIO && keyBIO) {
            Certificate certificate(
                PEM_read_bio_X509(certificateBIO.get(), nullptr, nullptr, nullptr));
            Key key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
            if (certificate && key && usableAuthority(certificate.get(), key.get())) {
                return CertificateAuthority(std::move(certificate), std::move(key),
                                            certificateFile);
            }
        }
        // Missing, unreadable or about to expire: a new one replaces it.
        ERR_clear_error();
    }

    Key key = generateKey();
    Certificate certificate =
        makeCertificate(key.get(), "Vuvo devserver test CA", nullptr, key.get(), true);
    writeFile(keyFile, pemText([&](BIO* bio) {
                  return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                  nullptr);
              }),
              0600);
    writeFile(certificateFile,
              pemText([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }), 0644);
    return CertificateAuthority(std::move(certificate), std::move(key), certificateFile);
}

CertificateAuthority::ServerIdentity
CertificateAuthority::issueServerIdentity(const std::filesystem::path& directory) const {
    Key key = generateKey();
    Certificate certificate =
        makeCertificate(key.get(), "localhost", m_certificate.get(), m_key.get(), false);

    ServerIdentity identity{directory / "server.pem", directory / "server-key.pem"};
    writeFile(identity.keyFile, pemText([&](BIO* bio) {
                  return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                  nullptr);
              }),
              0600);
    writeFile(identity.certificateFile, pemText([&](BIO* bio) {
                  return PEM_write_bio_X509(bio, certificate.get()) == 1 &&
                                 PEM_write_bio_X509(bio, m_certificate.get()) == 1
                             ? 1
                             : 0;
              }),
              0644);
    return identity;
}

CertificateAuthority::Key CertificateAuthority::generateKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("Could not generate a P-256 key");
    }
    return key;
}

CertificateAuthority::Certificate
CertificateAuthority::makeCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer,
                                      EVP_PKEY* issuerKey, bool isAuthority) {
    Certificate certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
        fail("Could not create a certificate");
    }
    X509* cert = certificate.get();

    // A random 127-bit serial: positive, and unique enough that a client never sees two
    // certificates from one issuer with the same serial.
    BIGNUM* serial = BN_new();
    const bool serialSet = serial != nullptr &&
                           BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                           BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
    BN_free(serial);
    if (!serialSet) {
        fail("Could not set a certificate serial number");
    }

    if (X509_gmtime_adj(X509_getm_notBefore(cert), validFromSeconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert), validForSeconds) == nullptr) {
        fail("Could not set the certificate validity");
    }

    X509_NAME* name = X509_get_subject_name(cert);
    const auto* organisation = reinterpret_cast<const unsigned char*>("Vuvo devserver");
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, organisation, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) != 1) {
        fail("Could not set the certificate subject");
    }
    X509* issuerCertificate = issuer != nullptr ? issuer : cert;
    if (X509_set_issuer_name(cert, X509_get_subject_name(issuerCertificate)) != 1 ||
        X509_set_pubkey(cert, subjectKey) != 1) {
        fail("Could not set the certificate issuer or key");
    }

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuerCertificate, cert, nullptr, nullptr, 0);
    if (isAuthority) {
        addExtension(cert, &context, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, &context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, &context, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, &context, NID_ext_key_usage, "serverAuth");
        addExtension(cert, &context, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    }
    addExtension(cert, &context, NID_subject_key_identifier, "hash");
    addExtension(cert, &context, NID_authority_key_identifier, "keyid:always");

    if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) {
        fail("Could not sign a certificate");
    }
    return certificate;
}

} // namespace vuvo::devserver
