#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The few cryptographic helpers the server needs: random tokens, the S256 code challenge and a
// comparison that does not leak where two secrets differ.
namespace vuvo::devserver::Crypto {

// Base64 with the URL-safe alphabet and without padding.
std::string base64URL(std::string_view bytes);

// `byteCount` bytes from the operating system's secure generator, base64url-encoded.
std::string randomToken(std::size_t byteCount = 32);

// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);

// Lower-case hexadecimal digits of the bytes.
std::string hex(std::string_view bytes);

// base64url(SHA-256(verifier)): the challenge a verifier answers.
std::string codeChallenge(std::string_view verifier);

// Compares digests of both texts in constant time, so neither the length nor the position of the
// first difference shows in the timing.
bool constantTimeEquals(std::string_view expected, std::string_view given);

} // namespace vuvo::devserver::Crypto
