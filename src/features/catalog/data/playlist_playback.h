#pragma once

#include "core/async/task.h"
#include "features/catalog/domain/catalog_records.h"
#include "features/player/domain/playback_context.h"

#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <functional>
#include <vector>

namespace qavi {

// How a browse screen starts playback: every play passes the local action gate (which first ends a
// running support session as a local override) and then asks the now-playing controller.
struct LocalPlayback {
    // The gate: completes when the action has completed; its failure, or the action's, is the result.
    std::function<Task<>(std::function<Task<>()>)> runLocalAction;
    // The now-playing controller's play request, called inside the gate.
    std::function<Task<>(PlaybackContext context, int startIndex)> playContext;
};

// Plays `context` from `startIndex` through the gate. Failures reach the caller.
Task<> playPlaylist(LocalPlayback playback, PlaybackContext context, int startIndex);

// The same channel (id and name) in a new random order, without description or artwork.
template<typename Random>
PlaybackContext shuffledContext(const PlaybackContext &context, Random &&random)
{
    PlaybackContext shuffled;
    shuffled.channelId = context.channelId;
    shuffled.channelName = context.channelName;
    shuffled.tracks = context.tracks;
    std::shuffle(shuffled.tracks.begin(), shuffled.tracks.end(), random);
    return shuffled;
}

// Plays the channel shuffled (a new order on every call) from its first track.
Task<> playPlaylistShuffled(LocalPlayback playback, PlaybackContext context);

namespace catalog {

// The cover that a position of an ad-hoc list gets: cafe, night, spa, dine, pool, gym, and again.
CoverGradient adHocCover(int position);

// A list that is not a channel (search results, an album, an artist) as something to play: no
// channel id, named after its source, each track carrying that name as its playlist name.
PlaybackContext adHocContext(const std::vector<Track> &tracks, const QString &name);

} // namespace catalog
} // namespace qavi
