// Feeds arbitrary bytes to the reading of the identity provider's answers, as the body of the
// custom-token sign-in's and the refresh's answers at a handful of statuses. None may crash; a
// refusal is the provider's error (with a message, and the status) or, for a success that does not
// read, the agent's decoding error; the tokens of an answer that reads expire within the bounds the
// reader keeps, on both clocks alike.
#include "VuvoVuvad/backend/FirebaseIdentity.h"
#include "VuvoVuvad/runtime/Clock.h"
#include "core/support/Error.h"
#include "core/support/UTF8.h"

#include <QByteArray>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using vuvo::FirebaseIdentity;
using namespace std::chrono_literals;

// A broken promise is a finding; the line tells which.
void require(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "requirement on line %d does not hold\n", line);
        std::abort();
    }
}

// A clock that stands still: the readers only read it.
class StillClock final : public vuvo::Clock {
public:
    Duration now() const override { return 5000s; }
    tern::Date wallNow() const override { return tern::Date(1'700'000'000s); }
    QCoro::Task<void> sleep(Duration, std::stop_token) override { co_return; }
};

// The longest lifetime the reader lets through, in either direction.
constexpr std::chrono::seconds longestLifetime{10LL * 365 * 24 * 3600};

void read(FirebaseIdentity::Call call, int status, const QByteArray& body) {
    static const StillClock clock;
    const bool successful = status >= 200 && status <= 299;
    try {
        const FirebaseIdentity::Tokens tokens =
            FirebaseIdentity::readAnswer(call, status, body, clock);
        require(successful);
        const auto lifetime = tokens.expiresAt - clock.wallNow();
        require(lifetime >= -longestLifetime && lifetime <= longestLifetime);
        require(tokens.monotonicExpiresAt - clock.now() == lifetime);
        require(tern::UTF8::isValid(tokens.idToken.toStdString()));
        require(tern::UTF8::isValid(tokens.refreshToken.toStdString()));
    } catch (const FirebaseIdentity::IdentityError& error) {
        require(!successful);
        require(error.status() == status);
        require(!error.message().empty() && tern::UTF8::isValid(error.message()));
        // Whether it signs the user out is the exact text alone.
        require(error.isRevocation() ==
                FirebaseIdentity::IdentityError::revocationReasons().contains(error.message()));
    } catch (const tern::DecodingError& error) {
        require(successful);
        require(!error.description().empty());
    } catch (...) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const FirebaseIdentity::Call call :
         {FirebaseIdentity::Call::signIn, FirebaseIdentity::Call::refresh}) {
        for (const int status : {200, 204, 400, 401, 503}) {
            read(call, status, body);
        }
    }
    // The lifetime reader on its own, with the whole input as the text.
    const std::chrono::seconds lifetime =
        FirebaseIdentity::lifetime(std::string(body.constData(), std::size_t(body.size())));
    require(lifetime >= -longestLifetime && lifetime <= longestLifetime);
    return 0;
}
