#include "features/player/data/audio/position_report_timer.h"

#include <algorithm>

namespace qavi {

namespace {

using std::chrono::milliseconds;

// Whole milliseconds, rounded up: a timer aimed at a mark must not land just before it.
milliseconds ceilMilliseconds(Duration d)
{
    return std::chrono::ceil<milliseconds>(d);
}

} // namespace

PositionReportTimer::PositionReportTimer(Scheduler &scheduler, Options options, std::function<Duration()> readPosition,
                                         std::function<void(Duration)> report)
    : m_scheduler(scheduler), m_options(std::move(options)), m_readPosition(std::move(readPosition)),
      m_report(std::move(report))
{
}

void PositionReportTimer::start(Duration from, std::optional<Duration> duration)
{
    if (m_timer.isActive())
        return;
    m_duration = duration;
    m_startedAt = from;
    m_moved = false;
    arm(m_options.frequentInterval);
}

void PositionReportTimer::restart(Duration from, std::optional<Duration> duration)
{
    stop();
    start(from, duration);
}

void PositionReportTimer::stop()
{
    m_timer.cancel();
}

void PositionReportTimer::setFrequent(bool frequent)
{
    if (m_frequent == frequent)
        return;
    m_frequent = frequent;
    // A screen that just appeared gets its first report at once rather than after a long wait.
    if (frequent && m_timer.isActive())
        arm(m_options.frequentInterval);
}

milliseconds PositionReportTimer::nextDelay(Duration position) const
{
    const milliseconds frequent = m_options.frequentInterval;
    if (m_frequent || !m_moved)
        return frequent;
    const milliseconds idle = std::max(m_options.idleInterval, frequent);
    if (!m_duration)
        return idle;
    const Duration remaining = *m_duration - position;
    milliseconds wait = idle;
    for (const Duration mark : m_options.decisionMarks) {
        if (remaining > mark)
            wait = std::min(wait, ceilMilliseconds(remaining - mark));
    }
    return std::clamp(wait, milliseconds(1), idle);
}

void PositionReportTimer::arm(milliseconds delay)
{
    m_timer = m_scheduler.singleShot(delay, [this] { onTimer(); });
}

void PositionReportTimer::onTimer()
{
    const Duration position = m_readPosition();
    if (position > m_startedAt)
        m_moved = true;
    // Aimed before reporting: a listener may stop or restart the reports.
    arm(nextDelay(position));
    m_report(position);
}

} // namespace qavi
