#include "features/catalog/data/playlist_playback.h"

#include <chrono>

namespace qavi {

namespace {

// Parameters by value: the frame owns them, whatever becomes of the gate's copy of the action.
Task<> playInside(std::function<Task<>(PlaybackContext, int)> play, PlaybackContext context, int startIndex)
{
    co_await play(std::move(context), startIndex);
}

} // namespace

Task<> playPlaylist(LocalPlayback playback, PlaybackContext context, int startIndex)
{
    auto play = playback.playContext;
    co_await playback.runLocalAction(
        [play, context = std::move(context), startIndex]() { return playInside(play, context, startIndex); });
}

Task<> playPlaylistShuffled(LocalPlayback playback, PlaybackContext context)
{
    PlaybackContext shuffled = shuffledContext(context, *QRandomGenerator::global());
    co_await playPlaylist(std::move(playback), std::move(shuffled), 0);
}

namespace catalog {

CoverGradient adHocCover(int position)
{
    static constexpr CoverGradient kCycle[] = {CoverGradient::cafe, CoverGradient::night, CoverGradient::spa,
                                               CoverGradient::dine, CoverGradient::pool,  CoverGradient::gym};
    return kCycle[((position % 6) + 6) % 6];
}

PlaybackContext adHocContext(const std::vector<Track> &tracks, const QString &name)
{
    PlaybackContext context;
    context.channelName = name;
    int position = 0;
    for (const Track &track : tracks) {
        PlayerTrack player;
        player.id = track.id;
        player.title = track.title;
        player.artist = track.artist;
        player.playlistName = name;
        player.cover = adHocCover(position++);
        player.duration = std::chrono::milliseconds(track.durationMs);
        player.artworkUrl = track.artworkUrl;
        context.tracks.append(player);
    }
    return context;
}

} // namespace catalog
} // namespace qavi
