/*
 * Turns the service's station playback message into a StationDay, and a block of such a day into a
 * context the player can play. The first step checks the timestamps, then copies tracks and
 * blocks, and throws StationDayFormatError instead of returning a day that is not consistent. The
 * second step follows the block's indexes into the day's shared track list, beginning at a chosen
 * track and wrapping round.
 */
#include "features/station/data/station_day_mapping.h"

#include "features/player/data/remote/player_track_mapper.h"
#include "gen/qavi/music/v1/wire_conversions.h"
#include "qavi/music/v1/station.pb.h"

namespace qavi {

namespace wire = music::v1;

namespace {

// The range a google.protobuf.Timestamp may hold (0001-01-01 to 9999-12-31): within it the day's
// times and the clock offset computed from them stay far from the limits of 64-bit microseconds.
bool isRepresentable(const google::protobuf::Timestamp &timestamp)
{
    // Both ends are inclusive. Seconds count from 1970 and may be negative, but nanos count
    // forward: half a second before 1970 is seconds -1 with nanos 500'000'000.
    constexpr std::int64_t kMinSeconds = -62'135'596'800;
    constexpr std::int64_t kMaxSeconds = 253'402'300'799;
    return timestamp.seconds() >= kMinSeconds && timestamp.seconds() <= kMaxSeconds && timestamp.nanos() >= 0
        && timestamp.nanos() <= 999'999'999;
}

void requireRepresentable(const google::protobuf::Timestamp &timestamp, const QString &stationId, const char *field)
{
    if (!isRepresentable(timestamp))
        throw StationDayFormatError(u"station playback for " + stationId + u" has a " + QLatin1StringView(field)
                                    + u" outside the representable range");
}

} // namespace

StationDay stationDayFromProto(const wire::StationPlayback &playback, UtcTime requestMidpoint)
{
    const QString stationId = QString::fromStdString(playback.station_id());
    if (!playback.has_resolved_at())
        throw StationDayFormatError(u"station playback for " + stationId + u" has no resolved_at timestamp");
    // Checked before any arithmetic on them.
    requireRepresentable(playback.resolved_at(), stationId, "resolved_at");
    for (const wire::ResolvedStationBlock &wireBlock : playback.blocks()) {
        requireRepresentable(wireBlock.starts_at(), stationId, "block starts_at");
        requireRepresentable(wireBlock.valid_until(), stationId, "block valid_until");
    }
    StationDay day;
    day.stationId = stationId;
    day.stationVersion = playback.station_version();
    day.timezone = QString::fromStdString(playback.timezone());
    day.resolvedAt = wire::fromTimestamp(playback.resolved_at());
    // Positive when the service's clock is ahead: resolved at 12:00:05 with a request midpoint of
    // 12:00:03 gives +2 s. The midpoint stands for the local time at which the service answered.
    day.serverClockOffset = day.resolvedAt - requestMidpoint;
    day.chainLocalDate = QString::fromStdString(playback.local_date());
    day.tracks.reserve(playback.tracks_size());
    for (const wire::Track &track : playback.tracks()) {
        // The values are matched by position, so their order must follow the members of
        // StationDayTrack; id, title and artist are all strings, and a swap would still compile.
        day.tracks.push_back({QString::fromStdString(track.id()), QString::fromStdString(track.title()),
                              QString::fromStdString(track.artist()), track.duration_ms(),
                              QString::fromStdString(track.artwork_url())});
    }
    day.blocks.reserve(playback.blocks_size());
    for (const wire::ResolvedStationBlock &wireBlock : playback.blocks()) {
        StationDayBlock block;
        block.blockId = QString::fromStdString(wireBlock.block_id());
        block.name = QString::fromStdString(wireBlock.name());
        block.startMinute = wireBlock.start_minute();
        block.dowMask = wireBlock.dow_mask();
        block.isShuffle = wireBlock.is_shuffle();
        block.localDate = QString::fromStdString(wireBlock.local_date());
        block.startsAt = wire::fromTimestamp(wireBlock.starts_at());
        block.validUntil = wire::fromTimestamp(wireBlock.valid_until());
        block.trackIndexes.reserve(wireBlock.track_indexes_size());
        for (const int index : wireBlock.track_indexes())
            block.trackIndexes.push_back(index);
        // Runs parallel to trackIndexes: the entry at a position names the source channel of the
        // track at that same position.
        block.trackSourceChannelIds.reserve(wireBlock.track_source_channel_ids_size());
        for (const std::string &channelId : wireBlock.track_source_channel_ids())
            block.trackSourceChannelIds.push_back(QString::fromStdString(channelId));
        day.blocks.push_back(std::move(block));
    }
    // This comes last because it needs the complete tracks and blocks.
    if (!day.isConsistent())
        throw StationDayFormatError(inconsistentStationDayMessage(stationId, day.tracks.size()));
    return day;
}

// The version is part of the id, so the same block in a new station version is a different
// context: block "b7" gives "b7@12" and then "b7@13".
QString stationBlockContextId(const StationDay &day, const StationDayBlock &block)
{
    return block.blockId + u'@' + QString::number(day.stationVersion);
}

PlaybackContext stationBlockContext(const StationDay &day, const StationDayBlock &block, int startIndex)
{
    PlaybackContext context;
    context.channelId = stationBlockContextId(day, block);
    context.channelName = block.name;
    context.description = QString();
    context.artworkUrl = std::nullopt;
    context.isLive = true;
    const qsizetype n = block.trackIndexes.size();
    // An empty block gives a context with its name and id but no tracks; returning here also keeps
    // the modulo below from dividing by zero.
    if (n == 0)
        return context;
    const CoverGradient cover = coverForStation(day.stationId);
    // Brings whatever index is passed into 0..n-1. The remainder of a negative number is negative
    // in C++, hence the added n: with n = 5, -1 becomes -1, then 4, and stays 4, while 7 becomes
    // 2, then 7, then 2.
    const qsizetype start = ((qsizetype(startIndex) % n) + n) % n;
    context.tracks.reserve(n);
    for (qsizetype step = 0; step < n; ++step) {
        // Each track of the block comes exactly once: with n = 3 and start = 2 the positions are
        // 2, 0, 1.
        const qsizetype position = (start + step) % n;
        // There are two levels of index: position is a place in the block, and the value stored
        // there is a place in day.tracks. With trackIndexes 4, 0, 4, position 2 gives track 4.
        const StationDayTrack &poolTrack = day.tracks.at(block.trackIndexes[position]);
        wire::Track track;
        track.set_id(poolTrack.id.toStdString());
        track.set_title(poolTrack.title.toStdString());
        track.set_artist(poolTrack.artist.toStdString());
        track.set_duration_ms(int(poolTrack.durationMs));
        track.set_artwork_url(poolTrack.artworkUrl.toStdString());
        // value() gives an empty channel id where the list of source channels is shorter than the
        // list of tracks. It takes position, not the index into day.tracks.
        context.tracks.push_back(PlayerTrackMapper::fromProto(track, block.trackSourceChannelIds.value(position),
                                                              block.name, cover, true));
    }
    return context;
}

} // namespace qavi
