#include "features/player/data/session/output_retry_policy.h"

#include <algorithm>
#include <utility>

namespace qavi {

Duration OutputRetryPolicy::delayAfter(int failures)
{
    Duration delay = kFirstDelay;
    for (int i = 1; i < failures && delay < kLongestDelay; ++i)
        delay *= 2;
    return std::min(delay, kLongestDelay);
}

void OutputRetryPolicy::loadStarted(const QString &trackId, MonotonicTime now)
{
    // Brought forward (news, a press of Play): this load is the step's, and the next step counts
    // from the time it took the place of.
    if (m_waiting && trackId == m_trackId && m_dueAt && now < *m_dueAt)
        m_takenDue = *m_dueAt;
    m_lastLoadAt = now;
    m_newsSinceLoad = false;
}

void OutputRetryPolicy::playing(const QString &trackId, MonotonicTime now)
{
    if (trackId != m_trackId) {
        forget();
        return;
    }
    // Its count goes on until it has played a while: a stream ended as soon as it starts would
    // otherwise be loaded again every second.
    m_waiting = false;
    m_dueAt.reset();
    m_playingSince = now;
}

MonotonicTime OutputRetryPolicy::failed(const QString &trackId, MonotonicTime now)
{
    if (trackId != m_trackId || steady(now)) {
        forget();
        m_trackId = trackId;
    }
    m_playingSince.reset();
    m_waiting = true;
    m_failures = std::min(m_failures + 1, 64);
    const Duration delay = delayAfter(m_failures);
    // A load that took the place of a later one counts its step from that one's time, never more
    // than a step ahead of now.
    const MonotonicTime anchor = m_takenDue ? std::clamp(*m_takenDue, now, now + delay) : now;
    m_takenDue.reset();
    MonotonicTime due = anchor + delay;
    if (std::exchange(m_newsSinceLoad, false)) {
        // News came while the failed load ran (the sound server came back meanwhile): what failed
        // it may be gone, so it is loaded again as soon as loads may follow, in the due one's place.
        m_takenDue = due;
        due = now + spacingLeft(now);
    }
    m_dueAt = due;
    return due;
}

void OutputRetryPolicy::stopWaiting()
{
    m_waiting = false;
    m_dueAt.reset();
}

void OutputRetryPolicy::restartOnce()
{
    if (m_failures > 0 && !m_restarted) {
        m_failures = 0;
        m_restarted = true;
    }
}

void OutputRetryPolicy::forget()
{
    m_trackId.clear();
    m_failures = 0;
    m_restarted = false;
    m_waiting = false;
    m_dueAt.reset();
    m_takenDue.reset();
    m_playingSince.reset();
}

bool OutputRetryPolicy::takeReport(Report report, MonotonicTime now, Duration window)
{
    const Duration quiet = std::max(stepDelay(now), window);
    std::optional<MonotonicTime> &last = m_lastReportAt[static_cast<std::size_t>(report)];
    bool news = !last || now - *last >= quiet;
    last = now;
    // One event is often told twice (the outputs changed, and one is back): news of another kind
    // told within a second of it is the same news. Only the sound server's return is news whatever
    // came before.
    if (news && report != Report::serverReturn && m_lastNewsAt && now - *m_lastNewsAt < kSameEventWithin)
        news = false;
    if (news) {
        m_newsSinceLoad = true;
        m_lastNewsAt = now;
    }
    return news;
}

MonotonicTime OutputRetryPolicy::newsLoadAt(Report report, MonotonicTime now) const
{
    if (report == Report::serverReturn)
        return now;
    return now + spacingLeft(now);
}

Duration OutputRetryPolicy::spacingLeft(MonotonicTime now) const
{
    if (!m_lastLoadAt)
        return Duration::zero();
    return std::max(Duration::zero(), *m_lastLoadAt + kLoadSpacing - now);
}

Duration OutputRetryPolicy::stepDelay(MonotonicTime now) const
{
    if (m_failures == 0 || steady(now))
        return kFirstDelay;
    return delayAfter(m_waiting ? m_failures : m_failures + 1);
}

bool OutputRetryPolicy::steady(MonotonicTime now) const
{
    return m_playingSince && now - *m_playingSince >= kSteadyAfter;
}

} // namespace qavi
