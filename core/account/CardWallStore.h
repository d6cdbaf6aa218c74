#pragma once

#include "core/account/CardWallState.h"
#include "core/support/Defaults.h"

namespace tern {

// Keeps the card-wall state across launches, so that an agent restarted behind the wall starts
// paused. The state is stored as a data value holding its UTF-8 JSON.
class CardWallStore {
public:
    static constexpr const char* key = "account.cardWall.state";

    explicit CardWallStore(Defaults& defaults);

    // The stored state; the empty state when nothing is stored or the stored value does not
    // decode. A value that does not decode stays where it is until the next save replaces it.
    CardWallState load() const;

    // Replaces the stored state. A state that cannot be encoded is not stored. Errors of the
    // defaults store itself (a settings file that cannot be written) pass through.
    void save(const CardWallState& state);

private:
    Defaults* m_defaults;
};

} // namespace tern
