// Feeds arbitrary bytes to the card-wall store as the stored value, then applies the events the
// monitor applies (a refused upload, profile answers, failed probes, a sign-out) at times near
// the present, saving after each as the monitor does. The bytes after the first NUL, if any, pick
// the events. None may crash or raise: a value that does not read is the empty state, and every
// state the store holds reads back as itself (to the microsecond for dates within a few centuries
// of 2001, with the same wall beyond).
#include "core/account/CardWall.h"
#include "core/account/CardWallState.h"
#include "core/account/CardWallStore.h"
#include "core/support/InMemoryDefaults.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using tern::CardWallState;

// A broken promise is a finding; the line tells which.
void require(bool condition, int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "requirement on line %d does not hold\n", line);
        std::abort();
    }
}

// Within this distance of 2001 a stored date keeps its microseconds.
constexpr auto exactRange = std::chrono::seconds((std::int64_t{1} << 53) / 1'000'000);
const tern::Date referenceDate{std::chrono::seconds(978307200)};
const tern::Date present{std::chrono::seconds(1'700'000'000)};
constexpr CardWallState::Duration hold = 900s;
constexpr CardWallState::Duration interval = 900s;

bool nearReference(const std::optional<tern::Date>& date) {
    return !date || (*date - referenceDate < exactRange && referenceDate - *date < exactRange);
}

bool storesAlike(const CardWallState& read, const CardWallState& held) {
    if (read.wall != held.wall || read.refusedAt.has_value() != held.refusedAt.has_value() ||
        read.lastProbeAt.has_value() != held.lastProbeAt.has_value()) {
        return false;
    }
    if (nearReference(held.refusedAt) && nearReference(held.lastProbeAt)) {
        return read == held;
    }
    return true;
}

CardWallState load(const tern::CardWallStore& store) {
    try {
        return store.load();
    } catch (...) {
        std::abort();
    }
}

// Saves as the monitor does and checks what a restart would read.
void saveAndReread(tern::CardWallStore& store, const CardWallState& state) {
    try {
        store.save(state);
    } catch (...) {
        std::abort();
    }
    require(storesAlike(load(store), state));
}

std::optional<tern::CardWall> servedWall(std::uint8_t choice) {
    switch (choice % 5) {
    case 0:
        return std::nullopt;
    case 1:
        return tern::CardWall{tern::CardWall::Reason::trialExpired(), std::nullopt};
    case 2:
        return tern::CardWall{tern::CardWall::Reason::cardLost(), 1'700'000'000'000};
    case 3:
        return tern::CardWall{tern::CardWall::Reason::tokensExhausted(), -1};
    default:
        return tern::CardWall{tern::CardWall::Reason::other("fake reason"), std::nullopt};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* end = data + size;
    const auto* separator = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const auto* valueEnd = separator ? separator : end;

    tern::InMemoryDefaults defaults;
    if (size > 0 && data[0] == 's') {
        // A string under the key, as a hand-edited settings file may hold: not a data value.
        defaults.setString(tern::CardWallStore::key,
                           std::string(reinterpret_cast<const char*>(data),
                                       static_cast<std::size_t>(valueEnd - data)));
    } else {
        defaults.setData(tern::CardWallStore::key, tern::Bytes(data, valueEnd));
    }
    tern::CardWallStore store(defaults);
    CardWallState state = load(store);
    // What loads was stored by an earlier save, or is the empty state.
    if (state != CardWallState{}) {
        saveAndReread(store, state);
    }

    // The monitor's events, a second to a few hours apart, sometimes with the clock set back.
    tern::Date at = present;
    for (const std::uint8_t* event = separator ? separator + 1 : end; event + 1 < end; event += 2) {
        const std::uint8_t argument = event[1];
        at += std::chrono::seconds(argument) * (argument % 7 == 0 ? -60 : 60);
        const CardWallState before = state;
        switch (event[0] % 5) {
        case 0:
            state.ingestRefused(at);
            require(state.isWalled() && state.refusedAt == at);
            break;
        case 1: {
            const std::optional<tern::CardWall> served = servedWall(argument);
            const CardWallState::Change change = state.profileSaid(served, at, hold);
            require(state.lastProbeAt == at);
            require(change == CardWallState::Change::heldAfterRefusal ? state.wall == before.wall
                                                                      : state.wall == served);
            break;
        }
        case 2:
            state.probeFailed(at);
            require(state.wall == before.wall && state.lastProbeAt == at);
            break;
        case 3:
            require(state.probeDue(at, interval, true));
            (void)state.probeDue(at, interval, false);
            break;
        default:
            state.reset();
            require(state == CardWallState{});
            break;
        }
        if (state != before) {
            saveAndReread(store, state);
        }
    }
    return 0;
}
