#pragma once

#include "core/async/clock.h"
#include "features/player/domain/player_track.h"

#include <QString>

#include <optional>

namespace qavi {

// Where a download stands. Stored by name.
enum class DownloadStatus { queued, downloading, done, failed };

QString downloadStatusName(DownloadStatus status);
// The status of a stored name; none for an unknown name.
std::optional<DownloadStatus> downloadStatusFromName(const QString &name);

// Why a download failed; kept in memory only, so it is gone after a restart.
enum class DownloadFailureReason {
    // The cache refused the track because of the capacity chosen in the settings.
    configuredCapacity,
    // The device's disk is full.
    deviceStorageFull,
    other,
};

// A track the user asked to keep for offline play, as the downloads list shows it.
struct DownloadedTrack {
    QString id;
    QString title;
    QString artist;        // "" when unknown
    QString playlistName;  // "" when none
    QString channelId;     // "" when none
    CoverGradient cover = CoverGradient::night;
    Duration duration{0};  // zero until known
    std::optional<QString> artworkUrl;
    DownloadStatus status = DownloadStatus::queued;
    qint64 bytes = 0;          // the whole size (the container's once done), 0 before it is known
    qint64 receivedBytes = 0;  // received so far
    // Set only while `status` is failed.
    std::optional<DownloadFailureReason> failureReason;

    bool operator==(const DownloadedTrack &) const = default;

    // The fields a copy may change; every other field is kept.
    struct Changes {
        Changes() {}
        std::optional<DownloadStatus> status;
        std::optional<qint64> bytes;
        std::optional<qint64> receivedBytes;
        std::optional<QString> channelId;
        std::optional<Duration> duration;
        std::optional<DownloadFailureReason> failureReason;
    };
    // A status other than failed drops the failure reason; failed keeps the old reason unless a
    // new one is given.
    DownloadedTrack copyWith(const Changes &changes) const;

    // 1.0 once done; else received / total, clamped to 0..1, when the total is known; none otherwise.
    std::optional<double> progress() const;

    // A fresh record of a track about to be downloaded.
    static DownloadedTrack downloadingFrom(const PlayerTrack &track);
};

} // namespace qavi
