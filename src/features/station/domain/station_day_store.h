#pragma once

#include "core/async/task.h"
#include "features/station/domain/station_day.h"

#include <optional>

namespace qavi {

// The last station day of each paired device, kept so that a station plays on through network
// outages. Writes run strictly in call order; reads may run between them.
class StationDayStore {
public:
    virtual ~StationDayStore() = default;

    // The device's stored day; none when there is none or it cannot be read (with a warning).
    virtual std::optional<StationDay> load(const QString &deviceId) const = 0;
    // Stores `day` unless a stored day of the same station is newer (a higher version, or the same
    // version with a later chain date). Fails when the write fails.
    virtual Task<> save(QString deviceId, StationDay day) = 0;
    // Removes the device's stored day; with `onlyStationId`, only a stored day of that station.
    virtual Task<> clear(QString deviceId, std::optional<QString> onlyStationId = std::nullopt) = 0;
    // Removes the stored day of every device.
    virtual Task<> clearAll() = 0;
};

} // namespace qavi
