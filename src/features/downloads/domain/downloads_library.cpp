/*
 * Turns the newest-first list of downloads into groups for browsing, and one group into a play
 * queue. Both groupings walk the list by position, where a smaller position means a more recent
 * record, and collect builders that finish() sorts by those positions and copies into the result.
 * The builders point into the caller's list, so it must stay unchanged until finish() returns.
 * Nothing is kept between calls.
 */
#include "features/downloads/domain/downloads_library.h"

#include <QHash>

#include <algorithm>
#include <utility>
#include <vector>

namespace qavi {

namespace {

// A group while it is being filled: entries are (position in the full list, record).
struct GroupBuilder {
    QString id;
    std::optional<QString> fixedLabel;
    QString label;
    std::vector<std::pair<int, const DownloadedTrack *>> entries;
    int mostRecent = -1;

    // The label follows the most recent track added so far.
    void add(int position, const DownloadedTrack &track, const QString &labelText)
    {
        // Tracks may arrive out of order, so the smallest position decides, not the last call.
        // Adding positions 4, 7 and then 2 ends with the label of 2.
        if (mostRecent < 0 || position < mostRecent) {
            mostRecent = position;
            label = labelText;
        }
        entries.emplace_back(position, &track);
    }
};

QList<DownloadGroup> finish(std::vector<GroupBuilder> &groups)
{
    // Within one grouping a track goes into exactly one group, so no two groups share a most
    // recent position and the order has no ties.
    std::sort(groups.begin(), groups.end(),
              [](const GroupBuilder &a, const GroupBuilder &b) { return a.mostRecent < b.mostRecent; });
    QList<DownloadGroup> out;
    out.reserve(qsizetype(groups.size()));
    for (GroupBuilder &builder : groups) {
        // Needed for groupByChannel(), whose second pass can add position 1 to a group that
        // already holds 0 and 3.
        std::sort(builder.entries.begin(), builder.entries.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        DownloadGroup group;
        group.id = builder.id;
        group.label = builder.fixedLabel.value_or(builder.label);
        for (const auto &[position, track] : builder.entries)
            group.tracks << *track;
        if (!group.tracks.isEmpty()) {
            const DownloadedTrack &first = group.tracks.first();
            group.cover = first.cover;
            group.artworkUrl = first.artworkUrl;
            // The cover comes from the newest track, but the artwork from the newest track that
            // has a non-empty URL. When none has one, the value taken from the newest track stays.
            for (const DownloadedTrack &track : std::as_const(group.tracks)) {
                if (track.artworkUrl && !track.artworkUrl->isEmpty()) {
                    group.artworkUrl = track.artworkUrl;
                    break;
                }
            }
        }
        out << std::move(group);
    }
    return out;
}

} // namespace

QString normalisedDownloadText(const QString &text)
{
    return text.trimmed().toLower();
}

QList<DownloadGroup> groupByArtist(const QList<DownloadedTrack> &list, const QString &unknownArtistLabel)
{
    std::vector<GroupBuilder> groups;
    QHash<QString, std::size_t> byKey;
    // Groups are remembered by index, because push_back may move the builders and leave pointers
    // to them dangling.
    std::optional<std::size_t> fallback;
    for (int position = 0; position < list.size(); ++position) {
        const DownloadedTrack &track = list[position];
        const QString key = normalisedDownloadText(track.artist);
        if (key.isEmpty()) {
            // The fallback is opened by the first track without an artist, so no empty group
            // appears when every artist is known.
            if (!fallback) {
                fallback = groups.size();
                groups.push_back(GroupBuilder{QString(), unknownArtistLabel, {}, {}, -1});
            }
            groups[*fallback].add(position, track, unknownArtistLabel);
            continue;
        }
        auto found = byKey.constFind(key);
        if (found == byKey.constEnd()) {
            found = byKey.insert(key, groups.size());
            groups.push_back(GroupBuilder{key, std::nullopt, {}, {}, -1});
        }
        // The key ignores case and outer spaces, while the label keeps the stored spelling: "ABBA"
        // at position 0 and "abba " at 3 form one group labelled "ABBA".
        groups[*found].add(position, track, track.artist);
    }
    return finish(groups);
}

// Works in two passes, because a track without a channel can join a channel that first appears
// further down the list, so all channels must be known before such tracks are placed.
QList<DownloadGroup> groupByChannel(const QList<DownloadedTrack> &list, const QString &singlesLabel)
{
    // Channel groups first, in the order they were opened (most recent first).
    std::vector<GroupBuilder> channels;
    QHash<QString, std::size_t> byChannel;
    for (int position = 0; position < list.size(); ++position) {
        const DownloadedTrack &track = list[position];
        if (track.channelId.isEmpty())
            continue;
        auto found = byChannel.constFind(track.channelId);
        if (found == byChannel.constEnd()) {
            found = byChannel.insert(track.channelId, channels.size());
            channels.push_back(GroupBuilder{track.channelId, std::nullopt, {}, {}, -1});
        }
        channels[*found].add(position, track, track.playlistName);
    }

    // The more recent of two channels that share a name keeps it.
    QHash<QString, std::size_t> channelByName;
    // Channels stand in order of their newest track, so keeping the first entry for a name favours
    // the more recent channel. The labels are final for the first pass only; the second may still
    // change them, but the lookup keeps the names gathered here.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const QString name = normalisedDownloadText(channels[i].label);
        if (!channelByName.contains(name))
            channelByName.insert(name, i);
    }

    std::vector<GroupBuilder> named;
    QHash<QString, std::size_t> byName;
    std::optional<GroupBuilder> fallback;
    for (int position = 0; position < list.size(); ++position) {
        const DownloadedTrack &track = list[position];
        if (!track.channelId.isEmpty())
            continue;
        const QString name = track.playlistName.trimmed();
        // Checked before the name lookup, so a track without a playlist name goes to the fallback
        // even if some channel has an empty name too.
        if (name.isEmpty()) {
            if (!fallback)
                fallback = GroupBuilder{QString(), singlesLabel, {}, {}, -1};
            fallback->add(position, track, singlesLabel);
            continue;
        }
        // Must give the same key as normalisedDownloadText(), which built channelByName.
        const QString key = name.toLower();
        if (const auto channel = channelByName.constFind(key); channel != channelByName.constEnd()) {
            // The joining track can also become the newest of the group and so set its label: at
            // position 0 it outranks a channel track at position 2.
            channels[*channel].add(position, track, track.playlistName);
            continue;
        }
        auto found = byName.constFind(key);
        if (found == byName.constEnd()) {
            found = byName.insert(key, named.size());
            named.push_back(GroupBuilder{key, std::nullopt, {}, {}, -1});
        }
        named[*found].add(position, track, track.playlistName);
    }

    // The order of appending does not matter, since finish() sorts the groups together.
    std::vector<GroupBuilder> groups = std::move(channels);
    for (GroupBuilder &group : named)
        groups.push_back(std::move(group));
    if (fallback)
        groups.push_back(std::move(*fallback));
    return finish(groups);
}

DownloadsLibrary buildDownloadsLibrary(const QList<DownloadedTrack> &list, const QString &singlesLabel,
                                       const QString &unknownArtistLabel)
{
    return DownloadsLibrary{groupByChannel(list, singlesLabel), groupByArtist(list, unknownArtistLabel), list};
}

std::optional<DownloadsPlaybackQueue> DownloadsPlaybackQueue::fromGroup(const QList<DownloadedTrack> &tracks,
                                                                        const QString &label,
                                                                        const QString &startTrackId)
{
    QList<PlayerTrack> playable;
    std::optional<int> start;
    for (const DownloadedTrack &record : tracks) {
        if (record.status != DownloadStatus::done)
            continue;
        // The index counts finished downloads only and is taken before the append: with A failed,
        // B and C done, starting at C gives 1. With a repeated id the first finished one wins.
        if (!start && record.id == startTrackId)
            start = int(playable.size());
        PlayerTrack track;
        track.id = record.id;
        track.title = record.title;
        track.artist = record.artist;
        // The queue's tracks carry the label of the group they are played from, not their own
        // playlist name.
        track.playlistName = label;
        track.channelId = record.channelId;
        track.cover = record.cover;
        track.duration = record.duration;
        track.artworkUrl = record.artworkUrl;
        track.isLive = false;
        playable << track;
    }
    if (!start)
        return std::nullopt;
    DownloadsPlaybackQueue queue;
    queue.context.channelName = label;
    queue.context.tracks = playable;
    queue.startIndex = *start;
    return queue;
}

} // namespace qavi
