#include "core/account/CardWallState.h"

#include "core/messages/AppleEpoch.h"
#include "core/support/Error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>

namespace tern {

namespace {

constexpr const char* wallKey = "wall";
constexpr const char* refusedAtKey = "refusedAt";
constexpr const char* lastProbeAtKey = "lastProbeAt";

constexpr std::int64_t microsPerSecond = 1'000'000;

// Below this many seconds from 2001 every microsecond count is an integer a double holds exactly,
// so one division gives the double nearest to the true value.
constexpr std::int64_t exactSecondsLimit = (std::int64_t{1} << 53) / microsPerSecond;

// Keeps (seconds + offset) * 10^6 well inside 64 bits; about 285,000 years either side of 2001.
constexpr double largestReferenceSeconds = 9.0e12;

std::optional<Date> readDate(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_number()) {
        throw DecodingError(std::string("The card-wall state's \"") + key + "\" is not a number.");
    }
    const auto date = CardWallState::dateFromReferenceSeconds(it->get<double>());
    if (!date) {
        throw DecodingError(std::string("The card-wall state's \"") + key +
                            "\" is not a date the agent can hold.");
    }
    return date;
}

} // namespace

void CardWallState::ingestRefused(Date at) {
    if (!wall) {
        // The refusal does not say why, only that the account is walled.
        wall = CardWall{CardWall::Reason::other({}), std::nullopt};
    }
    refusedAt = at;
}

CardWallState::Change CardWallState::profileSaid(const std::optional<CardWall>& served, Date at,
                                                 Duration holdAfterRefusal) {
    lastProbeAt = at;

    if (served) {
        const std::optional<CardWall> old = wall;
        wall = served;
        refusedAt.reset();
        if (!old) {
            return Change::walled;
        }
        // Reason and start both count; a start that appears or disappears is a change too.
        return *old == *served ? Change::unchanged : Change::updated;
    }

    if (refusedAt) {
        const auto elapsed = at - *refusedAt;
        if (elapsed >= Duration::zero() && elapsed < holdAfterRefusal) {
            return Change::heldAfterRefusal;
        }
    }
    const bool wasWalled = wall.has_value();
    wall.reset();
    refusedAt.reset();
    return wasWalled ? Change::cleared : Change::unchanged;
}

void CardWallState::probeFailed(Date at) {
    lastProbeAt = at;
}

bool CardWallState::probeDue(Date at, Duration interval, bool forced) const {
    if (forced) {
        return true;
    }
    if (!wall) {
        return false;
    }
    if (!lastProbeAt) {
        return true;
    }
    const auto elapsed = at - *lastProbeAt;
    return elapsed >= interval || elapsed < Duration::zero();
}

void CardWallState::reset() {
    *this = CardWallState{};
}

nlohmann::json CardWallState::toJSON() const {
    nlohmann::json json = nlohmann::json::object();
    if (wall) {
        json[wallKey] = *wall;
    }
    if (refusedAt) {
        json[refusedAtKey] = referenceSeconds(*refusedAt);
    }
    if (lastProbeAt) {
        json[lastProbeAtKey] = referenceSeconds(*lastProbeAt);
    }
    return json;
}

CardWallState CardWallState::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw DecodingError("The card-wall state is not a JSON object.");
    }
    CardWallState state;
    if (const auto it = json.find(wallKey); it != json.end() && !it->is_null()) {
        state.wall = it->get<CardWall>();
    }
    state.refusedAt = readDate(json, refusedAtKey);
    state.lastProbeAt = readDate(json, lastProbeAtKey);
    return state;
}

double CardWallState::referenceSeconds(Date date) {
    // Whole seconds and the microseconds within them, so that no step overflows near the ends of
    // the Date range.
    const auto sinceUnix = date.time_since_epoch().count();
    std::int64_t seconds = sinceUnix / microsPerSecond;
    std::int64_t micros = sinceUnix % microsPerSecond;
    if (micros < 0) {
        seconds -= 1;
        micros += microsPerSecond;
    }
    seconds -= AppleEpoch::offsetFromUnix;

    if (seconds > -exactSecondsLimit && seconds < exactSecondsLimit) {
        return static_cast<double>(seconds * microsPerSecond + micros) /
               static_cast<double>(microsPerSecond);
    }
    return static_cast<double>(seconds) +
           static_cast<double>(micros) / static_cast<double>(microsPerSecond);
}

std::optional<Date> CardWallState::dateFromReferenceSeconds(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > largestReferenceSeconds) {
        return std::nullopt;
    }
    // The fraction of a second is exact in a double, and so, to well below a microsecond, is
    // its product with 10^6: rounding it recovers the microseconds that were encoded.
    const double whole = std::floor(seconds);
    const auto fraction = static_cast<std::int64_t>(
        std::llround((seconds - whole) * static_cast<double>(microsPerSecond)));
    const auto sinceUnix =
        (static_cast<std::int64_t>(whole) + AppleEpoch::offsetFromUnix) * microsPerSecond +
        fraction;
    return Date{Duration{sinceUnix}};
}

std::string_view toString(CardWallState::Change change) {
    switch (change) {
    case CardWallState::Change::unchanged:
        return "unchanged";
    case CardWallState::Change::walled:
        return "walled";
    case CardWallState::Change::updated:
        return "updated";
    case CardWallState::Change::cleared:
        return "cleared";
    case CardWallState::Change::heldAfterRefusal:
        return "heldAfterRefusal";
    }
    return "unchanged";
}

void to_json(nlohmann::json& json, const CardWallState& state) {
    json = state.toJSON();
}

void from_json(const nlohmann::json& json, CardWallState& state) {
    state = CardWallState::fromJSON(json);
}

} // namespace tern
