/*
 * Writes a track as one JSON object in which each key below is present, whatever the track holds.
 */
#include "features/player/domain/player_track_json.h"

#include <chrono>

namespace qavi {

Json encodeStoredPlayerTrack(const PlayerTrack &track)
{
    Json object = Json::object();
    object["id"] = toStdString(track.id);
    object["title"] = toStdString(track.title);
    object["artist"] = toStdString(track.artist);
    object["playlistName"] = toStdString(track.playlistName);
    object["channelId"] = toStdString(track.channelId);
    object["cover"] = toStdString(coverGradientName(track.cover));
    // The cast cuts off fractions of a millisecond, so 1999.6 ms is stored as 1999; an unknown
    // duration, zero or negative, becomes 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(track.duration).count();
    object["durationMs"] = std::int64_t(ms > 0 ? ms : 0);
    object["artworkUrl"] = track.artworkUrl ? Json(toStdString(*track.artworkUrl)) : Json(nullptr);
    return object;
}

} // namespace qavi
