/*
 * Turns runway events into log lines and remembers enough to leave out repeats. Coverage reports
 * drive the progress state: the last minute count, the last 5-minute step logged and whether the
 * target was announced. A shrink caused by a queue change rebases that state, so later growth is
 * logged from the new level. Capacity and starvation each have a flag that silences repeats until
 * the matching clear call.
 */
#include "features/player/data/downloads/prefetch_runway_progress_log.h"

#include "features/player/data/downloads/prefetch_ports.h"
#include "features/player/data/downloads/prefetch_runway_policy.h"

namespace qavi {

namespace {
const QString kQueueChange = QStringLiteral("queue change");
}

qint64 PrefetchRunwayProgressLog::minutesOf(Duration ahead)
{
    return std::chrono::duration_cast<std::chrono::minutes>(ahead).count();
}

qint64 PrefetchRunwayProgressLog::bucketOf(Duration ahead)
{
    // Dividing two durations gives a whole number: 14 minutes falls in bucket 2, 15 minutes in
    // bucket 3.
    return ahead / std::chrono::minutes(5);
}

void PrefetchRunwayProgressLog::fault(const QString &what, const std::exception_ptr &error)
{
    m_logger.warn(kTag, u"runway " + what, error ? std::optional<QString>(describeException(error)) : std::nullopt);
}

void PrefetchRunwayProgressLog::capacityLimited(Duration ahead)
{
    if (m_capacityEpisode)
        return;
    m_capacityEpisode = true;
    // Remembered so that the next coverage report at this level is not logged again as a queue
    // change.
    m_lastMinutes = minutesOf(ahead);
    m_logger.info(kTag, u"runway shrunk to " + QString::number(m_lastMinutes) + u" min (capacity)");
}

void PrefetchRunwayProgressLog::starvation(Duration waited)
{
    if (m_starvationEpisode)
        return;
    m_starvationEpisode = true;
    m_logger.info(kTag, u"runway admission blocked " + QString::number(minutesOf(waited)) + u" min by other transfers");
}

void PrefetchRunwayProgressLog::failure(Duration backoff, const QString &trackId, const std::exception_ptr &error)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(backoff).count();
    m_logger.warn(kTag, u"runway backoff " + QString::number(seconds) + u"s after failure on " + trackId + u" (" +
                            prefetchErrorTypeName(error) + u")");
}

void PrefetchRunwayProgressLog::coverage(Duration ahead, bool advanced, bool hasRunway, int cachedTracks)
{
    const qint64 minutes = minutesOf(ahead);
    // Playback moving on uses up coverage naturally, so only a drop without an advance is blamed
    // on the queue. Falling from 20 to 12 minutes logs the shrink and sets bucket 2; the next
    // progress line comes at 15.
    if (minutes < m_lastMinutes && !advanced) {
        m_logger.info(kTag, u"runway shrunk to " + QString::number(minutes) + u" min (" + kQueueChange + u")");
        restartEpisode(ahead);
    }
    m_lastMinutes = minutes;
    const qint64 bucket = bucketOf(ahead);
    // Before the first line there is no bucket to beat, so having a runway is enough. After an
    // advance the old bucket stays: going from 25 to 21 minutes and back prints nothing, and the
    // next step is 30.
    if (m_lastBucket ? bucket > *m_lastBucket : hasRunway) {
        const qint64 target = std::chrono::duration_cast<std::chrono::minutes>(PrefetchRunwayPolicy::kHorizon).count();
        m_logger.info(kTag, u"runway " + QString::number(minutes) + u" min ahead (target " + QString::number(target) +
                                u", " + QString::number(cachedTracks) + u" tracks)");
        m_lastBucket = bucket;
    }
    if (ahead >= PrefetchRunwayPolicy::kHorizon && !m_targetReached) {
        m_targetReached = true;
        m_logger.info(kTag, QStringLiteral("runway target reached"));
    }
}

void PrefetchRunwayProgressLog::withdrawn(Duration ahead)
{
    const qint64 minutes = minutesOf(ahead);
    m_logger.info(kTag, u"runway shrunk to " + QString::number(minutes) + u" min (" + kQueueChange + u")");
    m_lastMinutes = minutes;
    restartEpisode(ahead);
}

void PrefetchRunwayProgressLog::touchFailed(const QString &trackId, const std::exception_ptr &error)
{
    m_logger.warn(kTag, u"runway could not refresh recency of " + trackId, describeException(error));
}

void PrefetchRunwayProgressLog::restartEpisode(Duration ahead)
{
    m_lastBucket = bucketOf(ahead);
    // If the shortened runway still meets the horizon, the target counts as announced and is not
    // logged again.
    m_targetReached = ahead >= PrefetchRunwayPolicy::kHorizon;
}

} // namespace qavi
