#pragma once

#include "core/account/CardWall.h"
#include "core/support/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace tern {

// What the agent remembers about the billing wall: the wall itself, the last upload the backend
// refused with the card-wall signal, and the last probe of the account. The transitions take the
// current time from the caller and never read a clock, so the same events always give the same
// state. Compared field by field.
struct CardWallState {
    // How a profile answer changed the state.
    enum class Change { unchanged, walled, updated, cleared, heldAfterRefusal };

    using Duration = std::chrono::microseconds;

    // Absent: collection may run.
    std::optional<CardWall> wall;
    // When an upload was last refused with the card-wall signal, while that still matters.
    std::optional<Date> refusedAt;
    // When the wall was last probed, successfully or not.
    std::optional<Date> lastProbeAt;

    bool isWalled() const noexcept { return wall.has_value(); }

    // The backend refused an upload: keep the wall there is, or put up one that says nothing
    // (reason `other` with no text, no start), and remember when.
    void ingestRefused(Date at);

    // The profile answered with `served` (no value: no wall). A served wall replaces the current
    // one and ends the refusal hold. No wall clears the current one, except within
    // `holdAfterRefusal` after a refusal: the profile may not have caught up with the refusal yet.
    // A refusal that lies in the future (the clock went back) holds nothing. Records the probe
    // time in every case.
    Change profileSaid(const std::optional<CardWall>& served, Date at, Duration holdAfterRefusal);

    // A probe got no answer: only the probe time moves, the wall stays as it was.
    void probeFailed(Date at);

    // Whether a probe is due at `at`: always when forced; never while unwalled; otherwise when
    // there was no probe yet, the last one is at least `interval` ago, or lies in the future.
    bool probeDue(Date at, Duration interval, bool forced) const;

    // Back to the empty state.
    void reset();

    // {"wall", "refusedAt", "lastProbeAt"}, each only when present; dates as seconds since
    // 2001-01-01T00:00:00Z with fraction.
    nlohmann::json toJSON() const;
    // Every key optional (null counts as absent); a value of the wrong type, or a date outside
    // the range a Date holds, throws DecodingError.
    static CardWallState fromJSON(const nlohmann::json& json);

    // The stored form of a date: seconds since 2001-01-01T00:00:00Z. Exact to the microsecond for
    // dates within about 270 years of 2001, beyond which a double no longer tells microseconds
    // apart.
    static double referenceSeconds(Date date);
    // The nearest microsecond; no value for a number that is not finite or is outside the range
    // of Date.
    static std::optional<Date> dateFromReferenceSeconds(double seconds);

    bool operator==(const CardWallState&) const = default;
};

// "unchanged", "walled", "updated", "cleared", "heldAfterRefusal".
std::string_view toString(CardWallState::Change change);

void to_json(nlohmann::json& json, const CardWallState& state);
void from_json(const nlohmann::json& json, CardWallState& state);

} // namespace tern
