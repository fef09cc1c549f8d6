#include "features/catalog/data/playlist_playback.h"

#include <chrono>

namespace qavi {

namespace {

// Parameters by value: the frame owns them, whatever becomes of the gate's copy of the action.
Task<> playInside(std::function<Task<>(PlaybackContext, int)> play, PlaybackContext context, int startIndex)
{
    co_await play(std::move(context), startIndex);
}

// Holds the gate and the action in its frame until the gate has run the action.
Task<> gateAndRun(std::function<Task<>(std::function<Task<>()>)> gate, std::function<Task<>()> action)
{
    co_await gate(action);
}

// The one process-wide generator, used in place (never a copy of it, which would repeat its order).
PlaybackContext randomlyShuffled(const PlaybackContext &context)
{
    QRandomGenerator &random = *QRandomGenerator::global();
    return shuffledContext(context, random);
}

} // namespace

// Neither of these is a coroutine: the context moves into the action here, and the gate runs it in
// a frame of its own (GCC 12 mishandles a lambda that captures a coroutine's parameter).
Task<> playPlaylist(LocalPlayback playback, PlaybackContext context, int startIndex)
{
    auto play = playback.playContext;
    std::function<Task<>()> action = [play, context = std::move(context), startIndex]() {
        return playInside(play, context, startIndex);
    };
    return gateAndRun(std::move(playback.runLocalAction), std::move(action));
}

Task<> playPlaylistShuffled(LocalPlayback playback, PlaybackContext context)
{
    return playPlaylist(std::move(playback), randomlyShuffled(context), 0);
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
