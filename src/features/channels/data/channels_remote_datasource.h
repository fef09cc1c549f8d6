#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "features/channels/domain/browse_records.h"
#include "qavi/music/v1/channel.pb.h"

#include <QString>

namespace qavi {

class ApiTransport;

// The only code of the browsing screens that speaks to the channel service: one unary call per
// operation on the general transport, returning the service's answer as it came. Holds no state of
// its own, so any number of calls may be in flight. Failures reach the caller unchanged.
class ChannelsRemoteDatasource {
public:
    explicit ChannelsRemoteDatasource(ApiTransport &transport) : m_transport(&transport) {}

    Task<music::v1::ListChannelsResponse> fetchChannels(ChannelQuery query, CancellationToken cancel = {});
    Task<music::v1::GetExploreContextResponse> fetchExploreContext(CancellationToken cancel = {});
    Task<music::v1::ChannelTaxonomy> fetchTaxonomy(CancellationToken cancel = {});
    // The device's library: only the library scope is sent.
    Task<google::protobuf::RepeatedPtrField<music::v1::Channel>> fetchLibraryChannels();
    Task<music::v1::GetChannelResponse> fetchChannel(QString channelId, CancellationToken cancel = {});
    Task<music::v1::SaveChannelResponse> saveChannel(QString channelId);
    Task<music::v1::UnsaveChannelResponse> unsaveChannel(QString channelId);

private:
    ApiTransport *m_transport;
};

} // namespace qavi
