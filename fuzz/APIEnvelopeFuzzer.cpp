// Feeds arbitrary bytes to the reading of a backend answer, as the body of an HTTP answer: the
// envelope, the failure a call makes of it, and every decoder of an envelope's "data" (the ingest
// acknowledgement, the handle digest, the profile and its card wall, the billing cap state, the
// sign-in exchange). None may crash; a decoder may only fail with the agent's own error type, and
// what decodes must encode and decode again to the same value.
#include "VuvoVuvad/auth/DeviceAuth.h"
#include "VuvoVuvad/auth/Profile.h"
#include "VuvoVuvad/backend/APIClient.h"
#include "VuvoVuvad/backend/APIError.h"
#include "VuvoVuvad/backend/IngestClient.h"
#include "core/account/CapTokenState.h"
#include "core/account/CardWall.h"
#include "core/account/CardWallState.h"
#include "core/account/ProfileCardWall.h"
#include "core/support/Error.h"
#include "core/support/UTF8.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QTextBoundaryFinder>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using vuvo::APIClient;
using Json = nlohmann::json;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Round trips through the types' own JSON form.
template <typename T>
void requireRoundTrip(const T& value) {
    Json encoded = value;
    require(encoded.get<T>() == value);
}

void decodeCapState(const Json& data) {
    requireRoundTrip(data.get<tern::CapTokenState>());
}

void decodeCardWall(const Json& data) {
    requireRoundTrip(data.get<tern::CardWall>());
}

void decodeCardWallState(const Json& data) {
    const tern::CardWallState state = tern::CardWallState::fromJSON(data);
    // Dates far from the present lose microseconds on the way; they must still read back.
    const tern::CardWallState again = tern::CardWallState::fromJSON(state.toJSON());
    require(again.wall == state.wall);
}

void decodeProfileCardWall(const Json& data) {
    const tern::ProfileCardWall profile = tern::ProfileCardWall::fromJSON(data);
    if (profile.cardWall) {
        require(!profile.cardWall->sinceMs || *profile.cardWall->sinceMs > 0);
        requireRoundTrip(*profile.cardWall);
    }
}

const std::vector<APIClient::Accept>& decoders() {
    static const std::vector<APIClient::Accept> all = {
        [](const Json& data) { (void)vuvo::IngestClient::Ack::fromJSON(data); },
        [](const Json& data) { (void)vuvo::IngestClient::decodeKnownHandleHints(data); },
        [](const Json& data) { (void)vuvo::Profile::fromJSON(data); },
        [](const Json& data) { (void)vuvo::TokenResponse::fromJSON(data); },
        &decodeProfileCardWall,
        &decodeCapState,
        &decodeCardWall,
        &decodeCardWallState,
    };
    return all;
}

// A decoder may refuse "data" only with the agent's own error; anything else escaping it is a
// finding even though the envelope reader would swallow it.
APIClient::Accept strict(const APIClient::Accept& decode, bool& refused) {
    return [&decode, &refused](const Json& data) {
        try {
            decode(data);
        } catch (const tern::Error&) {
            refused = true;
            throw;
        } catch (...) {
            std::abort();
        }
    };
}

qsizetype graphemes(const std::string& text) {
    const QString string = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0) {
        ++count;
    }
    return count;
}

void checkFailure(int status, const QByteArray& body,
                  const std::optional<APIClient::Envelope>& envelope) {
    const std::optional<vuvo::APIError> failure = APIClient::answerFailure(status, body, envelope);
    const bool successful =
        status >= 200 && status <= 299 && envelope && envelope->ok && envelope->hasData;
    require(successful == !failure.has_value());
    if (!failure) {
        return;
    }
    require(failure->status() == status);
    require(!failure->description().empty());
    require(tern::UTF8::isValid(failure->body()));
    if (envelope && envelope->error && !(status >= 200 && status <= 299 && envelope->ok)) {
        require(failure->body() == *envelope->error);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    // As the plain send() reads it: any non-null "data" is taken.
    const std::optional<APIClient::Envelope> envelope =
        APIClient::readEnvelope(body, [](const Json& value) { require(!value.is_null()); });
    if (envelope) {
        require(!envelope->error || tern::UTF8::isValid(*envelope->error));
        require(!envelope->code || tern::UTF8::isValid(*envelope->code));
    }
    for (const int status : {200, 204, 401, 403, 500, 503}) {
        checkFailure(status, body, envelope);
    }

    // The text an answer without an envelope becomes: a prefix of valid UTF-8 only.
    const std::string leading = APIClient::leadingCharacters(body, 500);
    const std::string_view bytes(body.constData(), static_cast<std::size_t>(body.size()));
    if (tern::UTF8::isValid(bytes)) {
        require(bytes.starts_with(leading) && graphemes(leading) <= 500);
    } else {
        require(leading.empty());
    }

    for (const APIClient::Accept& decode : decoders()) {
        bool refused = false;
        const std::optional<APIClient::Envelope> decoded =
            APIClient::readEnvelope(body, strict(decode, refused));
        if (refused || !envelope) {
            require(!decoded);
        } else {
            require(decoded == envelope);
        }
    }
    return 0;
}
