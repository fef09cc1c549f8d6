/*
 * Copies wire tracks into player tracks and chooses a channel's cover. The cover is worked out
 * once per channel and handed to fromProto for each track, as are the channel id and name, since
 * they are not read from the track itself.
 */
#include "features/player/data/remote/player_track_mapper.h"

#include "qavi/music/v1/types.pb.h"

#include <chrono>

namespace qavi::PlayerTrackMapper {

PlayerTrack fromProto(const music::v1::Track &track, const QString &channelId, const QString &playlistName,
                      CoverGradient cover, bool isLive)
{
    PlayerTrack mapped;
    mapped.id = QString::fromStdString(track.id());
    mapped.title = QString::fromStdString(track.title());
    mapped.artist = QString::fromStdString(track.artist());
    mapped.playlistName = playlistName;
    mapped.channelId = channelId;
    mapped.cover = cover;
    mapped.duration = std::chrono::milliseconds(track.duration_ms());
    mapped.artworkUrl = QString::fromStdString(track.artwork_url());
    mapped.isLive = isLive;
    return mapped;
}

CoverGradient coverForChannel(const music::v1::Channel &channel)
{
    // The order of the channel's venues decides, not the order of the tests: "office", "bar",
    // "cafe" gives night, because "office" matches nothing and "bar" comes before "cafe".
    for (const auto &venue : channel.venues()) {
        if (venue == "cafe")
            return CoverGradient::cafe;
        if (venue == "restaurant")
            return CoverGradient::dine;
        if (venue == "bar")
            return CoverGradient::night;
        if (venue == "spa")
            return CoverGradient::spa;
        if (venue == "gym")
            return CoverGradient::gym;
    }
    return channel.has_vocals() ? CoverGradient::cafe : CoverGradient::pool;
}

} // namespace qavi::PlayerTrackMapper
