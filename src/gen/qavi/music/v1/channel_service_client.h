#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "qavi/music/v1/channel.pb.h"

#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of ChannelService: one operation per method, each a POST to
// "/qavi.music.v1.ChannelService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class ChannelServiceClient {
public:
    explicit ChannelServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    Task<ListChannelsResponse> listChannels(const ListChannelsRequest &request,
                                            std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetChannelResponse> getChannel(const GetChannelRequest &request,
                                        std::optional<CancellationToken> token = std::nullopt) const;
    Task<SaveChannelResponse> saveChannel(const SaveChannelRequest &request,
                                          std::optional<CancellationToken> token = std::nullopt) const;
    Task<UnsaveChannelResponse> unsaveChannel(const UnsaveChannelRequest &request,
                                              std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetTaxonomyResponse> getTaxonomy(const GetTaxonomyRequest &request,
                                          std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetExploreContextResponse> getExploreContext(const GetExploreContextRequest &request,
                                                      std::optional<CancellationToken> token = std::nullopt) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
