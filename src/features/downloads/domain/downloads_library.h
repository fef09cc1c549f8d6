#pragma once

#include "features/downloads/domain/downloaded_track.h"
#include "features/player/domain/playback_context.h"

#include <QList>
#include <QString>

#include <optional>

namespace qavi {

// One group of downloaded tracks as the downloads screens list it: a playlist (channel) or an
// artist, or the fallback group of tracks without one.
struct DownloadGroup {
    // The channel id, the normalised name of a group without a channel, or "" for the fallback.
    QString id;
    QString label;
    CoverGradient cover = CoverGradient::night;
    std::optional<QString> artworkUrl;
    // Newest first.
    QList<DownloadedTrack> tracks;

    bool operator==(const DownloadGroup &) const = default;
};

struct DownloadsLibrary {
    QList<DownloadGroup> playlists;
    QList<DownloadGroup> artists;
    // Every record, newest first.
    QList<DownloadedTrack> allTracks;

    bool operator==(const DownloadsLibrary &) const = default;
};

// Trimmed at both ends and lower-cased: the key under which two texts count as one.
QString normalisedDownloadText(const QString &text);

// `list` is newest first. The most recently downloaded group comes first; within a group the
// newest track; a group's label is the text, as stored, of its most recent track.
QList<DownloadGroup> groupByArtist(const QList<DownloadedTrack> &list, const QString &unknownArtistLabel);
// One group per channel id; a track without a channel joins the channel group of its playlist
// name (the more recent channel keeps a shared name), else a group of that name; tracks without a
// playlist name form the fallback group labelled `singlesLabel`.
QList<DownloadGroup> groupByChannel(const QList<DownloadedTrack> &list, const QString &singlesLabel);

DownloadsLibrary buildDownloadsLibrary(const QList<DownloadedTrack> &list, const QString &singlesLabel,
                                       const QString &unknownArtistLabel);

// A group played from a tapped track, as an ad-hoc queue of its finished downloads.
struct DownloadsPlaybackQueue {
    PlaybackContext context;
    int startIndex = 0;

    bool operator==(const DownloadsPlaybackQueue &) const = default;

    // None when the start track is not among the group's finished downloads.
    static std::optional<DownloadsPlaybackQueue> fromGroup(const QList<DownloadedTrack> &tracks, const QString &label,
                                                           const QString &startTrackId);
};

} // namespace qavi
