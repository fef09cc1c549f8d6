#pragma once

#include "features/player/domain/player_track.h"

namespace qavi::music::v1 {
class Track;
class Channel;
} // namespace qavi::music::v1

namespace qavi {

// Maps the service's tracks and channels to player values.
namespace PlayerTrackMapper {

// A track of a channel, playlist or station block: the wire id, title and artist, the length
// from its milliseconds and its artwork text unchanged (empty when unset).
PlayerTrack fromProto(const music::v1::Track &track, const QString &channelId, const QString &playlistName,
                      CoverGradient cover, bool isLive = false);

// The first of the channel's venues that has a cover of its own; else by whether it has vocals.
CoverGradient coverForChannel(const music::v1::Channel &channel);

} // namespace PlayerTrackMapper

} // namespace qavi
