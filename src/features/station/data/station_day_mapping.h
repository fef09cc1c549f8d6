#pragma once

#include "features/player/domain/playback_context.h"
#include "features/station/domain/station_day.h"

namespace qavi::music::v1 {
class StationPlayback;
}

namespace qavi {

// The day of a `StationPlayback` answer; the server clock offset is its resolution time minus
// `requestMidpoint` (the device's UTC time halfway through the call). Fails with
// StationDayFormatError when the answer has no resolution time, a time outside the range of a
// Timestamp (0001 to 9999), or indexes outside its pool.
StationDay stationDayFromProto(const music::v1::StationPlayback &playback, UtcTime requestMidpoint);

// "<blockId>@<stationVersion>": the channel id under which a block is handed to the player.
QString stationBlockContextId(const StationDay &day, const StationDayBlock &block);

// The block as a live playback context, its track list rotated to start at `startIndex` (taken
// modulo the number of positions, never negative).
PlaybackContext stationBlockContext(const StationDay &day, const StationDayBlock &block, int startIndex);

} // namespace qavi
