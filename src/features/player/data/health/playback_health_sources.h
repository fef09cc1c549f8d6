#pragma once

#include "core/async/clock.h"
#include "features/player/domain/queue_projection_registry.h"
#include "features/schedule/domain/device_schedule.h"

#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AppMinuteTick;
class TrackCacheManager;

// Whether the device's own schedule leaves the present minute uncovered. False while there is
// no schedule, when it is disabled or empty, and when its time-zone name is unknown.
bool isInScheduleGap(const std::optional<DeviceSchedule> &schedule, UtcTime now);

// Whether the device is in a gap of its own schedule, recomputed on every minute tick and whenever
// the owner calls recompute() (a change of the schedule). Reports only changes.
class ScheduleGapWatcher {
public:
    using ScheduleSource = std::function<std::optional<DeviceSchedule>()>;
    using Report = std::function<void(bool)>;

    // Borrows the tick and the clock, which outlive the watcher.
    ScheduleGapWatcher(AppMinuteTick &tick, ScheduleSource schedule, const Clock &clock, Report report);
    ScheduleGapWatcher(const ScheduleGapWatcher &) = delete;
    ScheduleGapWatcher &operator=(const ScheduleGapWatcher &) = delete;
    ~ScheduleGapWatcher();

    void recompute();
    bool value() const { return m_value; }

private:
    ScheduleSource m_schedule;
    const Clock &m_clock;
    Report m_report;
    QMetaObject::Connection m_ticks;
    bool m_value = false;
};

// Whether the track due after the current one is complete in the audio cache, recomputed on every
// new queue projection and every change of the cache. False while the cache is not loaded (null)
// and while nothing follows the current track.
class NextTrackCachedWatcher {
public:
    using Report = std::function<void(bool)>;

    // Borrows the registry, which outlives the watcher; the cache may be null (not loaded yet).
    NextTrackCachedWatcher(QueueProjectionConsumerRegistry &projections, std::shared_ptr<TrackCacheManager> cache,
                           Report report);
    NextTrackCachedWatcher(const NextTrackCachedWatcher &) = delete;
    NextTrackCachedWatcher &operator=(const NextTrackCachedWatcher &) = delete;
    ~NextTrackCachedWatcher();

    bool value() const { return m_value; }

private:
    void recompute();

    QueueProjectionConsumerRegistry &m_projections;
    std::shared_ptr<TrackCacheManager> m_cache;
    Report m_report;
    QueueProjectionSubscription m_subscription;
    QMetaObject::Connection m_cacheChanges;
    bool m_subscribing = false;
    bool m_value = false;
};

} // namespace qavi
