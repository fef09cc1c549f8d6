#pragma once

#include "core/async/clock.h"
#include "features/player/domain/queue_projection_registry.h"
#include "features/schedule/domain/device_schedule.h"

#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class TrackCacheManager;

// Whether the device's own schedule leaves the present minute uncovered. False while there is
// no schedule, when it is disabled or empty, and when its time-zone name is unknown.
bool isInScheduleGap(const std::optional<DeviceSchedule> &schedule, UtcTime now);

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
