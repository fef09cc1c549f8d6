#pragma once

#include "features/player/domain/player_track.h"

#include "core/json/stored_json.h"

namespace qavi {

// A track as stored records write it (queues, cached channel contexts): members in a fixed order,
// the duration in whole milliseconds (never negative), a missing artwork address as null.
Json encodeStoredPlayerTrack(const PlayerTrack &track);

} // namespace qavi
