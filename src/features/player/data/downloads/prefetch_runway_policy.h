#pragma once

#include "core/async/clock.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/domain/audio_quality.h"
#include "features/player/domain/effective_queue_projection.h"
#include "features/player/domain/player_track.h"

#include <QList>
#include <QString>

#include <exception>
#include <functional>

namespace qavi {

// The queue tracks the runway looks at: the next urgent tracks and the look-ahead behind them.
struct RunwayWindow {
    QList<PlayerTrack> urgent;
    QList<PlayerTrack> runway;

    QList<PlayerTrack> all() const { return urgent + runway; }
    // Only runway tracks count: an urgent track is the queue prefetcher's business.
    bool containsTarget(const QString &trackId) const;

    bool operator==(const RunwayWindow &) const = default;
};

// What a runway may spend, in bytes.
struct RunwayBudget {
    qint64 capacityBytes = 0;
    qint64 protectedBytes = 0;
    qint64 reserveBytes = 0;
    qint64 runwayBytes = 0;
    qint64 othersCommittedBytes = 0;
    qint64 othersRunwayBytes = 0;

    bool operator==(const RunwayBudget &) const = default;
};

// What one runway holder publishes into the shared slot so that the others leave room for it.
struct RunwayCommitment {
    qint64 runwayBytes = 0;
    qint64 committedBytes = 0;

    bool operator==(const RunwayCommitment &) const = default;
};

// The runway's installation check refused a finished container: it would crowd out other audio.
class RunwayPromotionRefused : public TrackDownloadException {
public:
    RunwayPromotionRefused(const QString &trackId, qint64 bytes)
        : TrackDownloadException(u"runway refused to promote " + trackId + u" (" + QString::number(bytes) + u" bytes)"),
          m_trackId(trackId), m_bytes(bytes)
    {
    }
    const QString &trackId() const { return m_trackId; }
    qint64 bytes() const { return m_bytes; }

private:
    QString m_trackId;
    qint64 m_bytes;
};

// Uniform whole number from 0 to `maxInclusive`.
using RunwayRandom = std::function<qint64(qint64 maxInclusive)>;

// The rules of the pre-download runway as pure functions: no network, cache or clock in here.
namespace PrefetchRunwayPolicy {

inline constexpr int kUrgentTracks = 2;
inline constexpr Duration kHorizon = std::chrono::minutes(30);
inline constexpr Duration kUnknownDuration = std::chrono::seconds(210);
inline constexpr int kHeadroomPercent = 5;
inline constexpr int kRunwaySharePercent = 40;
inline constexpr Duration kBackoffBase = std::chrono::seconds(30);
inline constexpr Duration kRateLimitedBackoffBase = std::chrono::seconds(60);
inline constexpr Duration kBackoffCeiling = std::chrono::seconds(600);
inline constexpr qint64 kMaxJitterMs = 90000;

RunwayWindow selectWindow(const QList<PlayerTrack> &successors);
Duration effectiveDuration(const PlayerTrack &track);
qint64 byteRate(AudioQuality quality);
qint64 estimateBytes(const PlayerTrack &track, AudioQuality quality);
// How long playback can go on from the cache alone, counted from the next track.
Duration cachedAhead(const RunwayWindow &window, const std::function<bool(const QString &)> &has);
// The channel id of the current track; "" without one.
QString contextKey(const EffectiveQueueProjection &projection);
// The current track of a projection: the first of the play order with the current id.
const PlayerTrack *currentTrack(const EffectiveQueueProjection &projection);
// Whether `candidateBytes` more runway bytes fit the budget; equality fits.
bool fits(const RunwayBudget &budget, qint64 candidateBytes);
Duration backoff(int consecutiveFailures, bool rateLimited);
bool isRateLimited(const std::exception_ptr &error);
Duration startJitter(const RunwayRandom &random);

} // namespace PrefetchRunwayPolicy

} // namespace qavi
