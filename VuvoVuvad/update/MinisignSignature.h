#pragma once

#include "VuvoVuvad/update/MinisignPublicKey.h"

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <cstdint>

namespace vuvo {

// A detached signature in minisign's format, as `minisign -S` writes it to FILE.minisig:
//
//   untrusted comment: <text>
//   <Base64 of the algorithm (2 bytes), the key identifier (8) and the signature (64)>
//   trusted comment: <text>
//   <Base64 of the global signature (64)>
//
// The algorithm is "ED" (the default since minisign 0.10: the Ed25519 signature covers the
// BLAKE2b-512 digest of the file) or "Ed" (legacy, `minisign -S -l`: it covers the file's bytes).
// The global signature covers the signature followed by the trusted comment, so that the comment
// cannot be changed either. Verification uses OpenSSL's Ed25519 and BLAKE2b-512.
class MinisignSignature {
public:
    enum class Algorithm { legacy, prehashed };

    // The largest signature file read; a real one is about 300 bytes.
    static constexpr qsizetype maximumBytes = 4096;

    // Reads the text of a .minisig file (a final line break or CRLF line ends allowed). Throws
    // SignatureError when it is larger than maximumBytes or does not have the shape above.
    static MinisignSignature parse(QByteArrayView text);

    // Throws SignatureError unless the signature was made with `key` over exactly `message` and
    // the trusted comment is the one signed with it. `what` names the signed thing in the
    // sentence ("the update feed", "the update package").
    void verify(const MinisignPublicKey& key, QByteArrayView message, const QString& what) const;

    Algorithm algorithm() const noexcept { return m_algorithm; }
    const MinisignPublicKey::KeyId& keyId() const noexcept { return m_keyId; }
    const QByteArray& trustedComment() const noexcept { return m_trustedComment; }

private:
    MinisignSignature() = default;

    Algorithm m_algorithm = Algorithm::prehashed;
    MinisignPublicKey::KeyId m_keyId{};
    std::array<std::uint8_t, 64> m_signature{};
    QByteArray m_trustedComment;
    std::array<std::uint8_t, 64> m_globalSignature{};
};

} // namespace vuvo
