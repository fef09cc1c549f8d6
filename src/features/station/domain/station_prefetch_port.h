#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "features/station/domain/station_day.h"

#include <functional>

namespace qavi {

// The warm-up side of a station, as the queue runtime sees it.
class StationPrefetchPort {
public:
    // Refreshes the held day (under the station controller's lock).
    using TopUp = std::function<Task<>()>;

    virtual ~StationPrefetchPort() = default;
    // Warms the cache from `block` on; never waited for by the caller.
    virtual void warm(StationDay day, StationDayBlock block) = 0;
    // Refreshes the day when less than its horizon remains ahead of `stationNow`.
    virtual void maybeTopUp(StationDay day, UtcTime stationNow, TopUp topUp) = 0;
};

} // namespace qavi
