/*
 * Loads a channel from the channel service and turns the answer into a PlaybackContext. Asking for
 * a named channel takes one call; asking for the current one first lists the channels, then
 * fetches the first by id, so it takes two calls in sequence. PlayerRepositoryImpl chooses between
 * these paths by whether an id is present.
 */
#include "features/player/data/remote/channel_playback_datasource.h"

#include "features/player/data/remote/player_track_mapper.h"
#include "gen/qavi/music/v1/channel_service_client.h"

#include <QSet>

namespace qavi {

namespace v1 = music::v1;

Task<PlaybackContext> ChannelPlaybackDatasource::fetchContext(QString channelId)
{
    v1::GetChannelRequest request;
    request.set_channel_id(channelId.toStdString());
    const v1::ChannelServiceClient client(m_transport);
    auto call = client.getChannel(request);
    const v1::GetChannelResponse response = co_await std::move(call);
    const auto &channel = response.channel();
    const QString id = QString::fromStdString(channel.id());
    // Checked before anything is mapped, so a returned context holds at least one track.
    if (response.tracks_size() == 0)
        throw ChannelHasNoTracks(id);
    const QString name = QString::fromStdString(channel.name());
    const CoverGradient cover = PlayerTrackMapper::coverForChannel(channel);
    PlaybackContext context;
    context.channelId = id;
    context.channelName = name;
    QSet<QString> seen;
    for (const auto &track : response.tracks()) {
        PlayerTrack mapped = PlayerTrackMapper::fromProto(track, id, name, cover);
        // Ids a, b, a give the tracks a, b: the later copy is dropped and the order of the rest
        // stays.
        if (seen.contains(mapped.id))
            continue;
        // The id goes into the set before the move below, which may leave mapped.id empty.
        seen.insert(mapped.id);
        context.tracks.push_back(std::move(mapped));
    }
    context.description = QString::fromStdString(channel.description());
    if (!channel.artwork_url().empty())
        context.artworkUrl = QString::fromStdString(channel.artwork_url());
    context.isLive = false;
    co_return context;
}

Task<PlaybackContext> ChannelPlaybackDatasource::fetchActiveContext()
{
    const v1::ListChannelsRequest request;
    const v1::ChannelServiceClient client(m_transport);
    auto call = client.listChannels(request);
    const v1::ListChannelsResponse response = co_await std::move(call);
    if (response.channels_size() == 0)
        throw StateError(QStringLiteral("no channels available for playback"));
    // The list answer supplies only the id; name, tracks and artwork come from the second call,
    // which can still fail with ChannelHasNoTracks.
    auto first = fetchContext(QString::fromStdString(response.channels(0).id()));
    co_return co_await std::move(first);
}

Task<PlaybackContext> PlayerRepositoryImpl::loadContext(std::optional<QString> channelId)
{
    if (!channelId)
        return m_channels.fetchActiveContext();
    return m_channels.fetchContext(std::move(*channelId));
}

} // namespace qavi
