#include "VuvoVuvad/update/MinisignSignature.h"

#include "VuvoVuvad/update/UpdateError.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <memory>
#include <openssl/evp.h>

namespace vuvo {
namespace {

const QByteArray untrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray trustedPrefix = QByteArrayLiteral("trusted comment: ");

[[noreturn]] void malformed() {
    throw SignatureError("The signature is not in minisign's format.");
}

QByteArray strictBase64(const QByteArray& line, qsizetype expectedBytes) {
    const auto decoded =
        QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != expectedBytes || decoded.decoded.toBase64() != line) {
        malformed();
    }
    return decoded.decoded;
}

// Ed25519 over `message` with the raw 32-byte key; false for a signature that does not hold.
bool ed25519Verifies(const MinisignPublicKey::KeyBytes& key, const std::uint8_t* signature,
                     const std::uint8_t* message, std::size_t length) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!publicKey || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) {
        throw SignatureError("The signature could not be checked: the cryptography library "
                             "refused the key.");
    }
    return EVP_DigestVerify(context.get(), signature, 64, message, length) == 1;
}

std::array<std::uint8_t, 64> blake2b512(QByteArrayView message) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(message.data(), std::size_t(message.size()), digest.data(), &length,
                   EVP_blake2b512(), nullptr) != 1 ||
        length != digest.size()) {
        throw SignatureError("The signature could not be checked: the cryptography library "
                             "has no BLAKE2b-512.");
    }
    return digest;
}

} // namespace

MinisignSignature MinisignSignature::parse(QByteArrayView text) {
    if (text.size() > maximumBytes) {
        throw SignatureError("The signature file is larger than a minisign signature can be.");
    }
    QByteArray content = text.toByteArray();
    if (content.endsWith('\n')) {
        content.chop(1);
    }
    QList<QByteArray> lines = content.split('\n');
    if (lines.size() != 4) {
        malformed();
    }
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.contains('\r') || line.contains('\0')) {
            malformed();
        }
    }
    if (!lines[0].startsWith(untrustedPrefix) || !lines[2].startsWith(trustedPrefix)) {
        malformed();
    }

    MinisignSignature signature;
    const QByteArray body = strictBase64(lines[1], 74);
    if (body[0] != 'E' || (body[1] != 'd' && body[1] != 'D')) {
        throw SignatureError("The signature uses an algorithm other than Ed25519.");
    }
    signature.m_algorithm = body[1] == 'D' ? Algorithm::prehashed : Algorithm::legacy;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.constData());
    std::copy_n(bytes + 2, signature.m_keyId.size(), signature.m_keyId.begin());
    std::copy_n(bytes + 10, signature.m_signature.size(), signature.m_signature.begin());

    signature.m_trustedComment = lines[2].mid(trustedPrefix.size());
    const QByteArray global = strictBase64(lines[3], 64);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(global.constData()),
                signature.m_globalSignature.size(), signature.m_globalSignature.begin());
    return signature;
}

void MinisignSignature::verify(const MinisignPublicKey& key, QByteArrayView message,
                               const QString& what) const {
    if (m_keyId != key.keyId()) {
        throw SignatureError(
            QStringLiteral("The signature of %1 was made with another key than this build's.")
                .arg(what)
                .toStdString());
    }
    bool holds = false;
    if (m_algorithm == Algorithm::prehashed) {
        const auto digest = blake2b512(message);
        holds = ed25519Verifies(key.key(), m_signature.data(), digest.data(), digest.size());
    } else {
        holds = ed25519Verifies(key.key(), m_signature.data(),
                                reinterpret_cast<const std::uint8_t*>(message.data()),
                                std::size_t(message.size()));
    }
    if (!holds) {
        throw SignatureError(
            QStringLiteral("The signature of %1 does not match its content: it was changed "
                           "after it was signed.")
                .arg(what)
                .toStdString());
    }
    QByteArray signedComment(reinterpret_cast<const char*>(m_signature.data()),
                             qsizetype(m_signature.size()));
    signedComment += m_trustedComment;
    if (!ed25519Verifies(key.key(), m_globalSignature.data(),
                         reinterpret_cast<const std::uint8_t*>(signedComment.constData()),
                         std::size_t(signedComment.size()))) {
        throw SignatureError(QStringLiteral("The trusted comment of the signature of %1 was "
                                            "changed after it was signed.")
                                 .arg(what)
                                 .toStdString());
    }
}

} // namespace vuvo
