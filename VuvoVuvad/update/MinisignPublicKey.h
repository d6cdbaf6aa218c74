#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <cstdint>

namespace vuvo {

// The public half of a minisign key: the Base64 text of the second line of a minisign .pub file
// (SUPublicEDKey), which holds the algorithm "Ed", an eight-byte key identifier and the 32-byte
// Ed25519 key.
class MinisignPublicKey {
public:
    using KeyId = std::array<std::uint8_t, 8>;
    using KeyBytes = std::array<std::uint8_t, 32>;

    // Reads the Base64 text, surrounding white space ignored. Throws SignatureError when it is
    // not strict Base64 of exactly 42 bytes starting with "Ed".
    static MinisignPublicKey fromBase64(QByteArrayView text);

    const KeyId& keyId() const noexcept { return m_keyId; }
    const KeyBytes& key() const noexcept { return m_key; }
    // The key identifier as minisign prints it: the eight bytes read as a little-endian number,
    // in upper-case hexadecimal without leading zeros.
    QByteArray keyIdText() const;

    bool operator==(const MinisignPublicKey&) const = default;

private:
    MinisignPublicKey() = default;

    KeyId m_keyId{};
    KeyBytes m_key{};
};

} // namespace vuvo
