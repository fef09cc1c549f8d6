#pragma once

namespace qavi {

// The player's volume: an audible level from 0.0 to 1.0, kept while muted, and the mute flag.
struct PlayerVolume {
    double level = 1.0;
    bool muted = false;

    // The level the engine gets: 0.0 while muted.
    double effectiveLevel() const { return muted ? 0.0 : level; }
    bool operator==(const PlayerVolume &) const = default;
};

} // namespace qavi
