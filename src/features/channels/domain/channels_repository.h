#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "features/channels/domain/browse_records.h"

#include <QString>

#include <vector>

namespace qavi {

// The channel catalogue as the browsing screens and their state see it: every answer already a
// record. Failures (the service's error or a transport failure) reach the caller unchanged.
// Cancelling `cancel` aborts the call (its owner went away or fetches anew).
class ChannelsRepository {
public:
    virtual ~ChannelsRepository() = default;

    virtual Task<PlaylistPage> listChannels(ChannelQuery query, CancellationToken cancel = {}) = 0;
    virtual Task<ExploreContext> getExploreContext(CancellationToken cancel = {}) = 0;
    virtual Task<ChannelTaxonomy> listTaxonomy(CancellationToken cancel = {}) = 0;
    // The device's library: one listing, its channels in order; no further page is asked for.
    virtual Task<std::vector<Playlist>> listLibraryPlaylists() = 0;
    virtual Task<ChannelDetailMeta> getChannelMeta(QString channelId, CancellationToken cancel = {}) = 0;
    // Complete when the service has answered; the answer's content is not used.
    virtual Task<> saveChannel(QString channelId) = 0;
    virtual Task<> unsaveChannel(QString channelId) = 0;
};

} // namespace qavi
