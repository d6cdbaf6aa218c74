// Feeds arbitrary text to the reading of the stored session, as the keychain item hands it over.
// None may crash; text that is not a session is refused with the agent's decoding error only, and
// a session that reads is written back as compact JSON that reads as the same session.
#include "VuvoVuvad/auth/Session.h"
#include "core/support/Error.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using vuvo::Session;

// A broken promise is a finding; the line tells which.
void require(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "requirement on line %d does not hold\n", line);
        std::abort();
    }
}

void read(const QString& text) {
    Session session;
    try {
        session = Session::fromJSONText(text);
    } catch (const tern::DecodingError& error) {
        require(!error.description().empty());
        return;
    } catch (...) {
        std::abort();
    }
    const QString written = session.toJSONText();
    require(!written.contains(u'\n') && written.startsWith(u"{\"refreshToken\":"));
    try {
        require(Session::fromJSONText(written) == session);
    } catch (...) {
        std::abort();
    }
    require(session.isUsable() == !session.refreshToken.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    read(QString::fromUtf8(bytes));
    // Text read back from a store that kept it in another encoding.
    read(QString::fromLatin1(bytes));
    return 0;
}
