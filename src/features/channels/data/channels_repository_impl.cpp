/*
 * Each method awaits the matching datasource call and then runs the wire answer through a pure
 * mapping function, so callers see only domain records. Arguments are moved along, since the
 * coroutine has no further use for them. A failed call throws at the co_await, which skips the
 * mapping and passes the exception to the caller.
 */
#include "features/channels/data/channels_repository_impl.h"

#include "features/channels/data/channel_wire_mapping.h"
#include "features/channels/data/channels_remote_datasource.h"

namespace qavi {

Task<PlaylistPage> ChannelsRepositoryImpl::listChannels(ChannelQuery query, CancellationToken cancel)
{
    const auto response = co_await m_remote->fetchChannels(std::move(query), std::move(cancel));
    co_return channels::toPlaylistPage(response);
}

Task<ExploreContext> ChannelsRepositoryImpl::getExploreContext(CancellationToken cancel)
{
    const auto response = co_await m_remote->fetchExploreContext(std::move(cancel));
    co_return channels::toExploreContext(response);
}

Task<ChannelTaxonomy> ChannelsRepositoryImpl::listTaxonomy(CancellationToken cancel)
{
    const auto taxonomy = co_await m_remote->fetchTaxonomy(std::move(cancel));
    co_return channels::toChannelTaxonomy(taxonomy);
}

Task<std::vector<Playlist>> ChannelsRepositoryImpl::listLibraryPlaylists()
{
    const auto channelList = co_await m_remote->fetchLibraryChannels();
    std::vector<Playlist> playlists;
    // The protobuf size is a signed int, hence the cast. An empty library reserves nothing and
    // returns an empty vector.
    playlists.reserve(std::size_t(channelList.size()));
    for (const auto &channel : channelList)
        playlists.push_back(channels::toPlaylist(channel));
    co_return playlists;
}

Task<ChannelDetailMeta> ChannelsRepositoryImpl::getChannelMeta(QString channelId, CancellationToken cancel)
{
    const auto response = co_await m_remote->fetchChannel(std::move(channelId), std::move(cancel));
    co_return channels::toChannelDetailMeta(response);
}

Task<> ChannelsRepositoryImpl::saveChannel(QString channelId)
{
    // The response is awaited but dropped: the caller learns only that the call completed, or gets
    // its exception.
    co_await m_remote->saveChannel(std::move(channelId));
}

Task<> ChannelsRepositoryImpl::unsaveChannel(QString channelId)
{
    co_await m_remote->unsaveChannel(std::move(channelId));
}

} // namespace qavi
