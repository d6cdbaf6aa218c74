// Feeds arbitrary bytes to the minisign signature reader and checks them against a fixed key and
// message, as a feed's .minisig file or a package's signature field would reach it. None may
// crash; every refusal is a SignatureError with a sentence, and nothing random verifies.
#include "VuvoVuvad/update/MinisignPublicKey.h"
#include "VuvoVuvad/update/MinisignSignature.h"
#include "fuzz/UpdateFuzzing.h"

#include <QString>

using vuvo::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes = vuvo::fuzzing::bytesOf(data, size);
    // The public key reader gets the same bytes.
    try {
        (void)vuvo::MinisignPublicKey::fromBase64(bytes);
    } catch (const vuvo::SignatureError& error) {
        require(!error.description().empty());
    }
    static const vuvo::MinisignPublicKey key = vuvo::MinisignPublicKey::fromBase64(
        "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3");
    try {
        const vuvo::MinisignSignature signature = vuvo::MinisignSignature::parse(bytes);
        require(size <= std::size_t(vuvo::MinisignSignature::maximumBytes));
        signature.verify(key, "the fixed message", QStringLiteral("the input"));
        // A signature over this message with a key nobody holds cannot be found by chance.
        require(false);
    } catch (const vuvo::SignatureError& error) {
        vuvo::fuzzing::requireSentence(error);
    }
    return 0;
}
