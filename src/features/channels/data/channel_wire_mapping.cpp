/*
 * Translates between the protobuf messages of the channel service and the app's own records:
 * responses become playlists, pages, explore context, taxonomy and detail meta, and a ChannelQuery
 * becomes a request. The functions keep no state and report no errors. toPlaylist() is the common
 * step, used for page items, the explore lead and alternates, and the channel of a detail
 * response, so a change there reaches all of them.
 */
#include "features/channels/data/channel_wire_mapping.h"

#include "gen/qavi/music/v1/wire_conversions.h"
#include "qavi/music/v1/types.pb.h"

namespace qavi::channels {

namespace {

namespace wire = music::v1;

using wire::wireText;
using wire::wireTextOrNone;
using wire::wireTexts;

std::vector<VenueOption> options(const google::protobuf::RepeatedPtrField<wire::TaxonomyOption> &values)
{
    std::vector<VenueOption> copy;
    copy.reserve(std::size_t(values.size()));
    for (const wire::TaxonomyOption &option : values)
        copy.push_back({wireText(option.key()), wireText(option.label())});
    return copy;
}

// The caller's mutable_ accessor runs before this check, so a skipped value leaves the field an
// empty string. For a proto3 field without explicit presence that is the same as unset; for one
// declared optional, the accessor alone would mark it present.
void setIfNotEmpty(const std::optional<QString> &value, std::string *field)
{
    if (value && !value->isEmpty())
        *field = value->toStdString();
}

} // namespace

Playlist toPlaylist(const wire::Channel &channel)
{
    Playlist playlist;
    playlist.id = wireText(channel.id());
    playlist.name = wireText(channel.name());
    playlist.venues = wireTexts(channel.venues());
    playlist.times = wireTexts(channel.times());
    playlist.moods = wireTexts(channel.moods());
    playlist.vibe = wireText(channel.vibe());
    playlist.hasVocals = channel.has_vocals();
    // Derived from the fields filled in above, so vibe, venues, times and hasVocals must be set
    // before this line.
    playlist.tag = playlistTag(playlist.vibe, playlist.venues, playlist.times, playlist.hasVocals);
    playlist.trackCount = channel.track_count();
    playlist.cover = playlistCover(playlist.venues, playlist.hasVocals);
    playlist.artworkUrl = wireText(channel.artwork_url());
    playlist.description = wireText(channel.description());
    playlist.saved = channel.saved();
    // True only for a custom channel that is not saved: custom with saved false gives true, custom
    // with saved true gives false, and another source gives false either way.
    playlist.isUnsavedCustom = channel.source() == wire::CHANNEL_SOURCE_CUSTOM && !channel.saved();
    playlist.featured = channel.featured();
    playlist.recentTrackCount = channel.recent_track_count();
    return playlist;
}

PlaylistPage toPlaylistPage(const wire::ListChannelsResponse &response)
{
    PlaylistPage page;
    page.items.reserve(std::size_t(response.channels_size()));
    for (const wire::Channel &channel : response.channels())
        page.items.push_back(toPlaylist(channel));
    // Taken from the response, not counted from the items: a page of 20 channels may carry a total
    // of 75.
    page.totalSize = response.total_size();
    page.nextPageToken = wireTextOrNone(response.next_page_token());
    return page;
}

ExploreContext toExploreContext(const wire::GetExploreContextResponse &response)
{
    ExploreContext context;
    context.customerVenueType = wireTextOrNone(response.customer_venue_type());
    context.venue = wireTextOrNone(response.venue());
    context.timeSlot = parseTimeSlot(wireText(response.time_slot()));
    context.slotStartMinute = response.slot_start_minute();
    context.slotEndMinute = response.slot_end_minute();
    // An unset message field reads as a default Timestamp, which means the start of 1970, so
    // presence is tested first and slotEndsAt is otherwise left as constructed.
    if (response.has_slot_ends_at())
        context.slotEndsAt = wire::fromTimestamp(response.slot_ends_at());
    // A lead with an empty id counts as no lead, even when the message is present.
    if (response.has_lead() && !response.lead().id().empty())
        context.lead = toPlaylist(response.lead());
    context.alternates.reserve(std::size_t(response.alternates_size()));
    for (const wire::Channel &channel : response.alternates())
        context.alternates.push_back(toPlaylist(channel));
    context.customerName = wireTextOrNone(response.customer_name());
    return context;
}

ChannelTaxonomy toChannelTaxonomy(const wire::ChannelTaxonomy &taxonomy)
{
    // Filled by position: the three lists have the same type, so swapping two of them would still
    // compile.
    return {options(taxonomy.venues()), options(taxonomy.moods()), options(taxonomy.vibes())};
}

ChannelDetailMeta toChannelDetailMeta(const wire::GetChannelResponse &response)
{
    ChannelDetailMeta meta;
    // If the response has no channel, protobuf returns a default instance, and the playlist is
    // built from its empty texts and zero counts.
    meta.playlist = toPlaylist(response.channel());
    for (const wire::ChannelTrackAddedAt &entry : response.track_added_dates()) {
        // A track without a date gets no entry at all, rather than one dated 1970.
        if (!entry.has_added_at())
            continue;
        // A track named twice keeps its later date.
        meta.addedAt.insert_or_assign(wireText(entry.track_id()), wire::fromTimestamp(entry.added_at()));
    }
    return meta;
}

wire::VocalsFilter toWireVocals(VocalsFilter filter)
{
    switch (filter) {
    case VocalsFilter::any:
        return wire::VOCALS_FILTER_UNSPECIFIED;
    case VocalsFilter::instrumental:
        return wire::VOCALS_FILTER_INSTRUMENTAL;
    case VocalsFilter::vocals:
        return wire::VOCALS_FILTER_VOCALS;
    }
    // Reached only by a value outside the enumerators; it is sent as no filter, like any.
    return wire::VOCALS_FILTER_UNSPECIFIED;
}

// Page size and vocals are written for every query, while the text filters and the page token are
// filled only when they hold text.
wire::ListChannelsRequest listChannelsRequestFor(const ChannelQuery &query)
{
    wire::ListChannelsRequest request;
    setIfNotEmpty(query.venue, request.mutable_venue());
    setIfNotEmpty(query.mood, request.mutable_mood());
    setIfNotEmpty(query.vibe, request.mutable_vibe());
    setIfNotEmpty(query.time, request.mutable_time());
    request.set_page_size(query.pageSize);
    setIfNotEmpty(query.pageToken, request.mutable_page_token());
    request.set_vocals(toWireVocals(query.vocals));
    return request;
}

} // namespace qavi::channels
