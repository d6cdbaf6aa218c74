#include "VuvoVuvad/update/MinisignPublicKey.h"

#include "VuvoVuvad/update/UpdateError.h"

#include <algorithm>

namespace vuvo {

MinisignPublicKey MinisignPublicKey::fromBase64(QByteArrayView text) {
    // A key is 56 characters of Base64; anything much longer is not one.
    if (text.size() > 256) {
        throw SignatureError("The update signing key is not a minisign public key.");
    }
    const auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toByteArray(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 42 || decoded.decoded[0] != 'E' ||
        decoded.decoded[1] != 'd') {
        throw SignatureError("The update signing key is not a minisign public key.");
    }
    MinisignPublicKey key;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(decoded.decoded.constData());
    std::copy_n(bytes + 2, key.m_keyId.size(), key.m_keyId.begin());
    std::copy_n(bytes + 10, key.m_key.size(), key.m_key.begin());
    return key;
}

QByteArray MinisignPublicKey::keyIdText() const {
    QByteArray reversed(reinterpret_cast<const char*>(m_keyId.data()), qsizetype(m_keyId.size()));
    std::reverse(reversed.begin(), reversed.end());
    // minisign prints the identifier as a number, so without leading zeros.
    QByteArray text = reversed.toHex().toUpper();
    qsizetype leading = 0;
    while (leading < text.size() - 1 && text.at(leading) == '0') {
        ++leading;
    }
    return text.mid(leading);
}

} // namespace vuvo
