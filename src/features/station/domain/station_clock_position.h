#pragma once

#include "features/station/domain/station_day.h"

#include <optional>

namespace qavi {

// The block on air at an instant of the station clock, and the position within its track list
// (an index into the block's `trackIndexes`, not into the pool).
struct StationBlockPosition {
    StationDayBlock block;
    int trackIndex = 0;

    bool operator==(const StationBlockPosition &) const = default;
};

// The position in `block.trackIndexes` of the track playing at `instant` on the station clock. The
// block's list repeats for as long as the block lasts; tracks of 0 ms or less are never chosen, and
// at an exact boundary the later track wins. 0 for a block without entries or without any positive
// duration; an instant before the block's start counts as its start.
int stationBlockTrackIndex(const StationDayBlock &block, UtcTime instant, const QList<StationDayTrack> &pool);

// The block of `day` on air at `instant` (station clock) and its track position; none when no block
// covers the instant.
std::optional<StationBlockPosition> stationBlockPosition(const StationDay &day, UtcTime instant);

} // namespace qavi
