#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vuvo::devserver {

// A minisign signing key made for a test run: an Ed25519 key pair from OpenSSL and a random key
// identifier. It signs the way `minisign -S` does by default (algorithm "ED": the Ed25519
// signature covers the BLAKE2b-512 digest of the file) or, when asked, the legacy way ("Ed": the
// file's bytes), with a global signature over the signature and the trusted comment.
class MinisignKey {
public:
    MinisignKey();
    ~MinisignKey();
    MinisignKey(MinisignKey&&) noexcept;
    MinisignKey& operator=(MinisignKey&&) noexcept;

    // The second line of the .pub file: Base64 of "Ed", the key identifier and the public key.
    std::string publicKeyBase64() const;
    // The whole .pub file, as `minisign -G` writes it.
    std::string publicKeyFile() const;

    enum class Mode { prehashed, legacy };
    // The text of the .minisig file for `message`.
    std::string sign(std::string_view message, std::string_view trustedComment,
                     Mode mode = Mode::prehashed) const;

private:
    struct Keys;
    std::unique_ptr<Keys> m_keys;
};

} // namespace vuvo::devserver
