#pragma once

#include "core/async/task.h"
#include "features/schedule/domain/device_schedule.h"

#include <optional>

namespace qavi {

// The last known copy of each paired device's own schedule, kept so that the schedule works offline.
class OwnScheduleStore {
public:
    virtual ~OwnScheduleStore() = default;
    // The stored copy for the device; none when nothing usable is stored. Never fails.
    virtual Task<std::optional<DeviceSchedule>> load(QString deviceId) = 0;
    // Stores the copy unless the stored one is strictly newer; a failed write fails the operation.
    virtual Task<> save(QString deviceId, DeviceSchedule schedule) = 0;
    // Removes the records of every device.
    virtual Task<> clearAll() = 0;
};

} // namespace qavi
