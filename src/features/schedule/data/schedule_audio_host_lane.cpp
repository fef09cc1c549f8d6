/*
 * Derives the wait before the next fetch from the last start and the current back-off, with the
 * caller supplying the time.
 */
#include "features/schedule/data/schedule_audio_host_lane.h"

#include "features/player/data/downloads/prefetch_runway_policy.h"

#include <algorithm>

namespace qavi {

std::optional<Duration> ScheduleAudioHostLane::waitBeforeStart(MonotonicTime now) const
{
    std::optional<MonotonicTime> until;
    if (m_lastStart)
        until = *m_lastStart + kStartSpacing;
    // The later instant wins: a start at 100 s and a back-off until 130 s leave 20 s to wait at
    // 110 s.
    if (m_backoffUntil)
        until = until ? std::max(*until, *m_backoffUntil) : *m_backoffUntil;
    if (!until || *until <= now)
        return std::nullopt;
    return *until - now;
}

Duration ScheduleAudioHostLane::recordFailure(MonotonicTime now, bool rateLimited)
{
    ++m_failures;
    const Duration backoff = PrefetchRunwayPolicy::backoff(m_failures, rateLimited);
    m_backoffUntil = now + backoff;
    return backoff;
}

void ScheduleAudioHostLane::recordSuccess()
{
    m_failures = 0;
    m_backoffUntil.reset();
}

} // namespace qavi
