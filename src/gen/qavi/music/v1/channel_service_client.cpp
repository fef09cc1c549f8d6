/*
 * Lists, fetches, saves and unsaves channels and reads the taxonomy and explore context, each
 * through one unary Connect call. The methods differ only in message types and path: the request
 * is encoded on the spot, and the task decodes the answer when it arrives.
 */
#include "gen/qavi/music/v1/channel_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

Task<ListChannelsResponse> ChannelServiceClient::listChannels(const ListChannelsRequest &request,
                                                              std::optional<CancellationToken> token) const
{
    return connect::unary<ListChannelsResponse>(*m_transport, "/qavi.music.v1.ChannelService/ListChannels", request,
                                                std::move(token));
}

Task<GetChannelResponse> ChannelServiceClient::getChannel(const GetChannelRequest &request,
                                                          std::optional<CancellationToken> token) const
{
    // Nothing here queues calls, so two lookups started in a row may finish in either order.
    return connect::unary<GetChannelResponse>(*m_transport, "/qavi.music.v1.ChannelService/GetChannel", request,
                                              std::move(token));
}

Task<SaveChannelResponse> ChannelServiceClient::saveChannel(const SaveChannelRequest &request,
                                                            std::optional<CancellationToken> token) const
{
    // A cancelled task does not tell whether the service carried out the save, since the request
    // may have been sent by then. The same holds for unsaveChannel().
    return connect::unary<SaveChannelResponse>(*m_transport, "/qavi.music.v1.ChannelService/SaveChannel", request,
                                               std::move(token));
}

Task<UnsaveChannelResponse> ChannelServiceClient::unsaveChannel(const UnsaveChannelRequest &request,
                                                                std::optional<CancellationToken> token) const
{
    return connect::unary<UnsaveChannelResponse>(*m_transport, "/qavi.music.v1.ChannelService/UnsaveChannel",
                                                 request, std::move(token));
}

Task<GetTaxonomyResponse> ChannelServiceClient::getTaxonomy(const GetTaxonomyRequest &request,
                                                            std::optional<CancellationToken> token) const
{
    return connect::unary<GetTaxonomyResponse>(*m_transport, "/qavi.music.v1.ChannelService/GetTaxonomy", request,
                                               std::move(token));
}

Task<GetExploreContextResponse> ChannelServiceClient::getExploreContext(
    const GetExploreContextRequest &request, std::optional<CancellationToken> token) const
{
    // The path is appended to the base URL as it stands, so it keeps its leading slash, and it is
    // read as Latin-1.
    return connect::unary<GetExploreContextResponse>(
        *m_transport, "/qavi.music.v1.ChannelService/GetExploreContext", request, std::move(token));
}

} // namespace qavi::music::v1
