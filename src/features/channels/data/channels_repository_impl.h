#pragma once

#include "features/channels/domain/channels_repository.h"

namespace qavi {

class ChannelsRemoteDatasource;

// The channel catalogue over one remote datasource: each answer mapped at once into records, so no
// wire message leaves the data layer. Nothing is caught, retried or logged here.
class ChannelsRepositoryImpl final : public ChannelsRepository {
public:
    explicit ChannelsRepositoryImpl(ChannelsRemoteDatasource &remote) : m_remote(&remote) {}

    Task<PlaylistPage> listChannels(ChannelQuery query, CancellationToken cancel = {}) override;
    Task<ExploreContext> getExploreContext(CancellationToken cancel = {}) override;
    Task<ChannelTaxonomy> listTaxonomy(CancellationToken cancel = {}) override;
    Task<std::vector<Playlist>> listLibraryPlaylists() override;
    Task<ChannelDetailMeta> getChannelMeta(QString channelId, CancellationToken cancel = {}) override;
    Task<> saveChannel(QString channelId) override;
    Task<> unsaveChannel(QString channelId) override;

private:
    ChannelsRemoteDatasource *m_remote;
};

} // namespace qavi
