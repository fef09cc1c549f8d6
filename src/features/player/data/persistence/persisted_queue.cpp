/*
 * Converts the playback queue and the playhead between their in-memory form and compact JSON, and
 * joins the two into the snapshot that a playback context is made from. A long queue is cut to its
 * window before it is encoded. On the way back each document is decoded by itself, bad input
 * giving an empty optional, and snapshotOf then matches the two by track id.
 */
#include "features/player/data/persistence/persisted_queue.h"

#include "core/json/stored_json.h"
#include "features/player/domain/player_track_json.h"

#include <chrono>

namespace qavi {

namespace {

// Splits the members in two: the id and the three texts are required, though an empty title,
// artist or list name still passes, while a missing channel, cover or length falls back to a
// default instead of losing the track.
std::optional<PlayerTrack> decodeTrack(const Json &element)
{
    if (!element.is_object())
        return std::nullopt;
    const auto id = jsonString(element, "id");
    const auto title = jsonString(element, "title");
    const auto artist = jsonString(element, "artist");
    const auto playlistName = jsonString(element, "playlistName");
    if (!id || id->isEmpty() || !title || !artist || !playlistName)
        return std::nullopt;
    PlayerTrack track;
    track.id = *id;
    track.title = *title;
    track.artist = *artist;
    track.playlistName = *playlistName;
    track.channelId = jsonString(element, "channelId").value_or(QString());
    track.cover = coverGradientFromName(jsonString(element, "cover").value_or(QString())).value_or(CoverGradient::night);
    // Only a whole number counts; a real value reads as unknown.
    if (const auto ms = jsonInt64(element, "durationMs"); ms && *ms > 0 && *ms < std::int64_t(1) << 52)
        track.duration = std::chrono::milliseconds(*ms);
    track.artworkUrl = jsonString(element, "artworkUrl");
    track.isLive = false;
    return track;
}

} // namespace

PersistedQueue PersistedQueue::windowed(const QString &channelId, const QString &currentTrackId,
                                        const QList<PlayerTrack> &tracks)
{
    // Past this return the list holds more than 500 tracks, so the wrapped copy below takes no
    // list position twice and its modulo never divides by zero.
    if (tracks.size() <= kWindow)
        return PersistedQueue{channelId, tracks};
    qsizetype start = 0;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        if (tracks[i].id == currentTrackId) {
            start = i;
            break;
        }
    }
    QList<PlayerTrack> window;
    window.reserve(kWindow);
    // With 600 tracks and the current one at index 400, this takes 400 to 599 and then, by the
    // modulo, 0 to 299.
    for (qsizetype i = 0; i < kWindow; ++i)
        window.push_back(tracks[(start + i) % tracks.size()]);
    return PersistedQueue{channelId, std::move(window)};
}

QByteArray PersistedQueue::encode() const
{
    Json object = Json::object();
    object["channelId"] = toStdString(channelId);
    Json list = Json::array();
    for (const auto &track : tracks)
        list.push_back(encodeStoredPlayerTrack(track));
    object["tracks"] = std::move(list);
    return toCompactJson(object);
}

std::optional<PersistedQueue> PersistedQueue::tryDecode(QByteArrayView stored)
{
    const auto json = parseJson(stored);
    if (!json || !json->is_object())
        return std::nullopt;
    const auto channelId = jsonString(*json, "channelId");
    const auto tracks = json->find("tracks");
    if (!channelId || tracks == json->end() || !tracks->is_array() || tracks->empty())
        return std::nullopt;
    PersistedQueue queue;
    queue.channelId = *channelId;
    for (const auto &element : *tracks) {
        auto track = decodeTrack(element);
        // One bad element gives up the whole queue, so a decoded queue never has silent gaps.
        if (!track)
            return std::nullopt;
        queue.tracks.push_back(std::move(*track));
    }
    return queue;
}

QByteArray PersistedPlayhead::encode() const
{
    Json object = Json::object();
    object["trackId"] = toStdString(trackId);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(position).count();
    // A negative position is stored as 0, since tryDecode refuses negative values and would drop
    // the whole playhead.
    object["positionMs"] = std::int64_t(ms > 0 ? ms : 0);
    return toCompactJson(object);
}

std::optional<PersistedPlayhead> PersistedPlayhead::tryDecode(QByteArrayView stored)
{
    const auto json = parseJson(stored);
    if (!json || !json->is_object())
        return std::nullopt;
    const auto trackId = jsonString(*json, "trackId");
    const auto positionMs = jsonInt64(*json, "positionMs");
    // The upper limit, 2^52 ms, is itself accepted here, while decodeTrack takes only lengths
    // below it.
    if (!trackId || !positionMs || *positionMs < 0 || *positionMs > std::int64_t(1) << 52)
        return std::nullopt;
    return PersistedPlayhead{*trackId, std::chrono::milliseconds(*positionMs)};
}

PlaybackContext PlaybackQueueSnapshot::toContext() const
{
    PlaybackContext context;
    context.channelId = channelId;
    context.channelName = tracks.isEmpty() ? QString() : tracks.first().playlistName;
    context.tracks = tracks;
    return context;
}

PlaybackQueueSnapshot snapshotOf(const PersistedQueue &queue, const std::optional<PersistedPlayhead> &playhead)
{
    PlaybackQueueSnapshot snapshot;
    snapshot.channelId = queue.channelId;
    snapshot.tracks = queue.tracks;
    if (playhead) {
        for (const auto &track : queue.tracks) {
            if (track.id == playhead->trackId) {
                snapshot.currentTrackId = playhead->trackId;
                snapshot.position = playhead->position;
                return snapshot;
            }
        }
    }
    // Without a match the stored position is dropped too, as it belongs to another track, and the
    // snapshot keeps its zero. An empty queue leaves the current id empty.
    if (!queue.tracks.isEmpty())
        snapshot.currentTrackId = queue.tracks.first().id;
    return snapshot;
}

} // namespace qavi
