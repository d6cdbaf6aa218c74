#include "devserver/MinisignKey.h"

#include "core/support/Error.h"

#include <array>
#include <cstdint>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vuvo::devserver {
namespace {

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(length));
    return out;
}

std::string keyIdText(const std::array<unsigned char, 8>& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        text += digits[*it >> 4];
        text += digits[*it & 15];
    }
    // As minisign writes it: a number, without leading zeros.
    const std::size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : text.substr(first);
}

} // namespace

struct MinisignKey::Keys {
    EVP_PKEY* key = nullptr;
    std::array<unsigned char, 8> id{};
    ~Keys() { EVP_PKEY_free(key); }

    std::string rawSign(std::string_view message) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        std::array<unsigned char, 64> signature{};
        std::size_t length = signature.size();
        const bool signedOK = context &&
                              EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                              EVP_DigestSign(context, signature.data(), &length,
                                             reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size()) == 1;
        EVP_MD_CTX_free(context);
        if (!signedOK || length != 64) {
            throw tern::Error("The test signing key could not sign.");
        }
        return std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
    }
};

MinisignKey::MinisignKey()
    : m_keys(std::make_unique<Keys>()) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made = context && EVP_PKEY_keygen_init(context) == 1 &&
                      EVP_PKEY_keygen(context, &m_keys->key) == 1 &&
                      RAND_bytes(m_keys->id.data(), int(m_keys->id.size())) == 1;
    EVP_PKEY_CTX_free(context);
    if (!made) {
        throw tern::Error("The test signing key could not be made.");
    }
}

MinisignKey::~MinisignKey() = default;
MinisignKey::MinisignKey(MinisignKey&&) noexcept = default;
MinisignKey& MinisignKey::operator=(MinisignKey&&) noexcept = default;

std::string MinisignKey::publicKeyBase64() const {
    std::array<unsigned char, 32> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(m_keys->key, raw.data(), &length) != 1 || length != 32) {
        throw tern::Error("The test signing key has no public key.");
    }
    std::string bytes = "Ed";
    bytes.append(reinterpret_cast<const char*>(m_keys->id.data()), m_keys->id.size());
    bytes.append(reinterpret_cast<const char*>(raw.data()), raw.size());
    return base64(bytes);
}

std::string MinisignKey::publicKeyFile() const {
    return "untrusted comment: minisign public key " + keyIdText(m_keys->id) + "\n" +
           publicKeyBase64() + "\n";
}

std::string MinisignKey::sign(std::string_view message, std::string_view trustedComment,
                              Mode mode) const {
    std::string signedBytes;
    if (mode == Mode::prehashed) {
        std::array<unsigned char, 64> digest{};
        unsigned int length = 0;
        if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(),
                       nullptr) != 1) {
            throw tern::Error("The test signing key could not hash the file.");
        }
        signedBytes.assign(reinterpret_cast<const char*>(digest.data()), length);
    } else {
        signedBytes.assign(message);
    }
    const std::string signature = m_keys->rawSign(signedBytes);
    std::string line = mode == Mode::prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(m_keys->id.data()), m_keys->id.size());
    line += signature;
    const std::string global = m_keys->rawSign(signature + std::string(trustedComment));
    return "untrusted comment: signature from the reference backend's test key\n" + base64(line) +
           "\ntrusted comment: " + std::string(trustedComment) + "\n" + base64(global) + "\n";
}

} // namespace vuvo::devserver
