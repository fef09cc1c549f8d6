/*
 * Translates download statuses to and from stored names and builds or updates records by value. A
 * record starts in downloadingFrom(), later states come from copyWith(), and progress() derives
 * the shown fraction.
 */
#include "features/downloads/domain/downloaded_track.h"

#include <algorithm>
#include <array>

namespace qavi {

namespace {
// The index is the enumerator's numeric value in both lookups, so this order must match
// DownloadStatus.
constexpr std::array<const char16_t *, 4> kStatusNames{u"queued", u"downloading", u"done", u"failed"};
} // namespace

QString downloadStatusName(DownloadStatus status)
{
    return QString::fromUtf16(kStatusNames[static_cast<std::size_t>(status)]);
}

std::optional<DownloadStatus> downloadStatusFromName(const QString &name)
{
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
        if (name == QStringView(kStatusNames[i]))
            return static_cast<DownloadStatus>(i);
    }
    return std::nullopt;
}

DownloadedTrack DownloadedTrack::copyWith(const Changes &changes) const
{
    DownloadedTrack copy = *this;
    if (changes.status)
        copy.status = *changes.status;
    if (changes.bytes)
        copy.bytes = *changes.bytes;
    if (changes.receivedBytes)
        copy.receivedBytes = *changes.receivedBytes;
    if (changes.channelId)
        copy.channelId = *changes.channelId;
    if (changes.duration)
        copy.duration = *changes.duration;
    // Judged on the resulting status: a failed record copied with only new bytes keeps its reason,
    // and a reason passed with another status is dropped.
    if (copy.status != DownloadStatus::failed)
        copy.failureReason.reset();
    else if (changes.failureReason)
        copy.failureReason = changes.failureReason;
    return copy;
}

std::optional<double> DownloadedTrack::progress() const
{
    if (status == DownloadStatus::done)
        return 1.0;
    // Also avoids dividing by zero: 250 of 1000 bytes gives 0.25, 1100 of 1000 gives 1.0, and an
    // unknown total gives none.
    if (bytes > 0)
        return std::clamp(static_cast<double>(receivedBytes) / static_cast<double>(bytes), 0.0, 1.0);
    return std::nullopt;
}

DownloadedTrack DownloadedTrack::downloadingFrom(const PlayerTrack &track)
{
    DownloadedTrack record;
    record.id = track.id;
    record.title = track.title;
    record.artist = track.artist;
    record.playlistName = track.playlistName;
    record.channelId = track.channelId;
    record.cover = track.cover;
    record.duration = track.duration;
    record.artworkUrl = track.artworkUrl;
    record.status = DownloadStatus::downloading;
    return record;
}

} // namespace qavi
