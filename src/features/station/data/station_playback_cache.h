#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/station/domain/station_day.h"

#include <functional>
#include <optional>

namespace qavi {

class StationDayStore;

// The paired device's stored station day (the station chain), over the station day store. Store
// failures never reach the caller: a read gives none, writes and clears are logged and skipped.
// Without a paired device nothing is read, written or cleared.
class StationPlaybackCache {
public:
    // The paired device's id; none while the device is not paired or its record is not loaded.
    using PairedDeviceId = std::function<std::optional<QString>()>;

    // Borrows the store, which outlives the cache.
    StationPlaybackCache(StationDayStore &store, PairedDeviceId pairedDeviceId, ScopedAppLogger logger);

    // The stored day, only when it is a day of `stationId`.
    std::optional<StationDay> cachedFor(const QString &stationId) const;
    // Stores `day`; the store keeps a stored newer day of the same station.
    Task<> persist(StationDay day);
    // Removes the stored day; with `onlyStationId`, only a stored day of that station.
    Task<> clear(std::optional<QString> onlyStationId = std::nullopt);

private:
    std::optional<QString> currentDeviceId() const;

    StationDayStore &m_store;
    PairedDeviceId m_pairedDeviceId;
    ScopedAppLogger m_logger;
};

} // namespace qavi
