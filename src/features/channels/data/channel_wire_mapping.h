#pragma once

// The wire messages of the channel service turned into browse records. Pure functions of the
// decoded messages; a field the service leaves unset reads as its default.

#include "features/channels/domain/browse_records.h"
#include "qavi/music/v1/channel.pb.h"

namespace qavi::channels {

Playlist toPlaylist(const music::v1::Channel &channel);
PlaylistPage toPlaylistPage(const music::v1::ListChannelsResponse &response);
ExploreContext toExploreContext(const music::v1::GetExploreContextResponse &response);
ChannelTaxonomy toChannelTaxonomy(const music::v1::ChannelTaxonomy &taxonomy);
ChannelDetailMeta toChannelDetailMeta(const music::v1::GetChannelResponse &response);

// The request of a channel listing: filters only when present and not empty, the page size
// always, the page token only when present and not empty, vocals always.
music::v1::ListChannelsRequest listChannelsRequestFor(const ChannelQuery &query);
music::v1::VocalsFilter toWireVocals(VocalsFilter filter);

} // namespace qavi::channels
