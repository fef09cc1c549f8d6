#pragma once

#include "core/async/clock.h"
#include "features/player/domain/playback_context.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace qavi {

// The stored queue of the current selection.
struct PersistedQueue {
    static constexpr qsizetype kWindow = 500;

    QString channelId;
    QList<PlayerTrack> tracks;

    // At most 500 tracks: a longer queue keeps the 500 starting at the current track (at the first
    // one when the current track is not in it), continuing from the start when the list ends.
    static PersistedQueue windowed(const QString &channelId, const QString &currentTrackId,
                                   const QList<PlayerTrack> &tracks);

    // {"channelId":…,"tracks":[{"id","title","artist","playlistName","channelId","cover",
    // "durationMs","artworkUrl"}…]} in this member order; no live flag.
    QByteArray encode() const;
    // Strict on the shape (an object with a string "channelId" and a non-empty "tracks" array
    // whose every element is a track with a non-empty string "id" and string "title", "artist"
    // and "playlistName"); lenient on the rest. None for anything else. A pure function.
    static std::optional<PersistedQueue> tryDecode(QByteArrayView stored);

    bool operator==(const PersistedQueue &) const = default;
};

// The stored playhead: the current track and its position.
struct PersistedPlayhead {
    QString trackId;
    Duration position{0};

    // {"trackId":…,"positionMs":…}, the position truncated to whole milliseconds.
    QByteArray encode() const;
    // A string "trackId" and an integer "positionMs" of 0 or more; none for anything else.
    static std::optional<PersistedPlayhead> tryDecode(QByteArrayView stored);

    bool operator==(const PersistedPlayhead &) const = default;
};

// What a read of the stored queue and playhead yields.
struct PlaybackQueueSnapshot {
    QString channelId;
    QList<PlayerTrack> tracks;
    QString currentTrackId;
    Duration position{0};

    // The context to restore: the first track's list name as the name, no description, no
    // artwork, not live.
    PlaybackContext toContext() const;

    bool operator==(const PlaybackQueueSnapshot &) const = default;
};

// The snapshot of a decoded queue and optional playhead: the playhead's track and position when
// the queue holds that track, else the first track at zero.
PlaybackQueueSnapshot snapshotOf(const PersistedQueue &queue, const std::optional<PersistedPlayhead> &playhead);

} // namespace qavi
