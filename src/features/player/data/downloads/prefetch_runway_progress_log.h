#pragma once

#include "core/async/clock.h"
#include "core/logging/app_logger.h"

#include <QString>

#include <exception>
#include <optional>

namespace qavi {

// The runway's log lines, with the episode state that keeps them from repeating: one line per
// 5-minute step of progress, one per capacity or starvation episode, one when the target is met.
class PrefetchRunwayProgressLog {
public:
    static inline const QString kTag = QStringLiteral("player.prefetchRunway");

    explicit PrefetchRunwayProgressLog(ScopedAppLogger logger) : m_logger(std::move(logger)) {}

    void fault(const QString &what, const std::exception_ptr &error);
    void capacityLimited(Duration ahead);
    void capacityCleared() { m_capacityEpisode = false; }
    void starvation(Duration waited);
    void starvationCleared() { m_starvationEpisode = false; }
    void failure(Duration backoff, const QString &trackId, const std::exception_ptr &error);
    void coverage(Duration ahead, bool advanced, bool hasRunway, int cachedTracks);
    void withdrawn(Duration ahead);
    void touchFailed(const QString &trackId, const std::exception_ptr &error);

private:
    void restartEpisode(Duration ahead);
    static qint64 minutesOf(Duration ahead);
    static qint64 bucketOf(Duration ahead);

    ScopedAppLogger m_logger;
    std::optional<qint64> m_lastBucket;
    qint64 m_lastMinutes = 0;
    bool m_targetReached = false;
    bool m_capacityEpisode = false;
    bool m_starvationEpisode = false;
};

} // namespace qavi
