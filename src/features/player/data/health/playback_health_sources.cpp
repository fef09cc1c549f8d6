/*
 * Derives two yes-or-no facts for the health inputs: whether the schedule has a gap now, and
 * whether the next track is cached. Both watchers work alike: a signal or a subscription triggers
 * recompute, which works out the fact afresh and calls the report only if it differs from the last
 * value.
 */
#include "features/player/data/health/playback_health_sources.h"

#include "core/time/minute_tick.h"
#include "features/player/data/cache/track_cache_manager.h"

#include <QDateTime>
#include <QTimeZone>

namespace qavi {

bool isInScheduleGap(const std::optional<DeviceSchedule> &schedule, UtcTime now)
{
    if (!schedule || !schedule->enabled || schedule->entries.isEmpty())
        return false;
    const QTimeZone zone(schedule->timezone.toUtf8());
    if (!zone.isValid())
        return false;
    // The schedule is judged by the wall clock of its own zone, not the device's. For example,
    // 22:30 UTC on a summer Monday is 00:30 on Tuesday in Europe/Berlin.
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const QDateTime zoned = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toTimeZone(zone);
    return desiredAt(schedule->entries, zoned).isGap();
}

ScheduleGapWatcher::ScheduleGapWatcher(AppMinuteTick &tick, ScheduleSource schedule, const Clock &clock,
                                       Report report)
    : m_schedule(std::move(schedule)), m_clock(clock), m_report(std::move(report))
{
    // The tick is also the connection's context, so the connection would outlast this watcher if
    // the destructor did not cut it.
    m_ticks = QObject::connect(&tick, &AppMinuteTick::ticked, &tick, [this](MinuteTick) { recompute(); });
    recompute();
}

ScheduleGapWatcher::~ScheduleGapWatcher()
{
    QObject::disconnect(m_ticks);
}

void ScheduleGapWatcher::recompute()
{
    const bool inGap = isInScheduleGap(m_schedule ? m_schedule() : std::nullopt, m_clock.utcNow());
    // The value starts as false, so the first run, inside the constructor, reports only a gap. The
    // owner then takes silence to mean false.
    if (inGap == m_value)
        return;
    m_value = inGap;
    if (m_report)
        m_report(inGap);
}

NextTrackCachedWatcher::NextTrackCachedWatcher(QueueProjectionConsumerRegistry &projections,
                                               std::shared_ptr<TrackCacheManager> cache, Report report)
    : m_projections(projections), m_cache(std::move(cache)), m_report(std::move(report))
{
    // The registry hands over its latest projection during the subscription; the value is
    // computed once afterwards instead.
    m_subscribing = true;
    m_subscription = m_projections.subscribe([this](const EffectiveQueueProjection &) {
        if (!m_subscribing)
            recompute();
    });
    m_subscribing = false;
    if (m_cache)
        m_cacheChanges = QObject::connect(m_cache.get(), &TrackCacheManager::changed, m_cache.get(),
                                          [this](qint64) { recompute(); });
    recompute();
}

NextTrackCachedWatcher::~NextTrackCachedWatcher()
{
    // Both sources can outlive the watcher and their callbacks hold a plain this, so both are cut
    // before the members go.
    QObject::disconnect(m_cacheChanges);
    m_subscription.cancel();
}

void NextTrackCachedWatcher::recompute()
{
    bool cached = false;
    const auto &latest = m_projections.latest();
    // Only the first successor counts; later ones may be missing from the cache without changing
    // the answer.
    if (m_cache && latest && !latest->successors.isEmpty())
        cached = m_cache->has(latest->successors.first().id);
    if (cached == m_value)
        return;
    m_value = cached;
    if (m_report)
        m_report(cached);
}

} // namespace qavi
