/*
 * Turns each channel operation into one call through a client built over the shared transport.
 * Methods whose caller wants the whole response hand back the client's task directly. The taxonomy
 * and library fetches are coroutines instead, because they wait for the response and pass on one
 * part of it. No exception is caught here.
 */
#include "features/channels/data/channels_remote_datasource.h"

#include "features/channels/data/channel_wire_mapping.h"
#include "gen/qavi/music/v1/channel_service_client.h"

namespace qavi {

namespace wire = music::v1;

Task<wire::ListChannelsResponse> ChannelsRemoteDatasource::fetchChannels(ChannelQuery query, CancellationToken cancel)
{
    return wire::ChannelServiceClient(*m_transport).listChannels(channels::listChannelsRequestFor(query),
                                                                 std::move(cancel));
}

Task<wire::GetExploreContextResponse> ChannelsRemoteDatasource::fetchExploreContext(CancellationToken cancel)
{
    return wire::ChannelServiceClient(*m_transport).getExploreContext(wire::GetExploreContextRequest(),
                                                                      std::move(cancel));
}

Task<wire::ChannelTaxonomy> ChannelsRemoteDatasource::fetchTaxonomy(CancellationToken cancel)
{
    const wire::ChannelServiceClient client(*m_transport);
    wire::GetTaxonomyResponse response = co_await client.getTaxonomy(wire::GetTaxonomyRequest(), std::move(cancel));
    // The response ends with this coroutine, so the taxonomy is copied out. If the service left it
    // unset, protobuf yields the default instance and the caller gets an empty taxonomy, not a
    // failure.
    co_return wire::ChannelTaxonomy(response.taxonomy());
}

Task<google::protobuf::RepeatedPtrField<wire::Channel>> ChannelsRemoteDatasource::fetchLibraryChannels()
{
    wire::ListChannelsRequest request;
    request.set_scope(wire::CHANNEL_SCOPE_LIBRARY);
    const wire::ChannelServiceClient client(*m_transport);
    wire::ListChannelsResponse response = co_await client.listChannels(request);
    // Copied for the same reason as the taxonomy; an answer without channels gives an empty list.
    co_return google::protobuf::RepeatedPtrField<wire::Channel>(response.channels());
}

Task<wire::GetChannelResponse> ChannelsRemoteDatasource::fetchChannel(QString channelId, CancellationToken cancel)
{
    wire::GetChannelRequest request;
    // toStdString() encodes as UTF-8, which protobuf string fields expect.
    request.set_channel_id(channelId.toStdString());
    return wire::ChannelServiceClient(*m_transport).getChannel(request, std::move(cancel));
}

Task<wire::SaveChannelResponse> ChannelsRemoteDatasource::saveChannel(QString channelId)
{
    wire::SaveChannelRequest request;
    request.set_channel_id(channelId.toStdString());
    return wire::ChannelServiceClient(*m_transport).saveChannel(request);
}

Task<wire::UnsaveChannelResponse> ChannelsRemoteDatasource::unsaveChannel(QString channelId)
{
    wire::UnsaveChannelRequest request;
    request.set_channel_id(channelId.toStdString());
    return wire::ChannelServiceClient(*m_transport).unsaveChannel(request);
}

} // namespace qavi
