#pragma once

#include "core/async/task.h"
#include "features/schedule/domain/device_schedule.h"

#include <stdexcept>
#include <variant>

namespace qavi {

class ApiTransport;

// The service stored the schedule; it holds the new version.
struct ScheduleSaveSuccess {
    DeviceSchedule schedule;
    bool operator==(const ScheduleSaveSuccess &) const = default;
};

// The service's version was not the expected one; nothing was stored. All conflicts are equal.
struct ScheduleSaveConflict {
    bool operator==(const ScheduleSaveConflict &) const = default;
};

using ScheduleSaveResult = std::variant<ScheduleSaveSuccess, ScheduleSaveConflict>;

// The service answered with the schedule of another device than the one asked for.
class ScheduleResponseIdentityMismatch : public std::runtime_error {
public:
    ScheduleResponseIdentityMismatch() : std::runtime_error("schedule answer names another device") {}
};

// The app's door to the schedule service: reads a device's schedule and saves a new one under
// optimistic concurrency. No time-out, retry or cache beyond the transport's own.
class ScheduleRepository {
public:
    // Borrows the schedule service's transport, which outlives the repository.
    explicit ScheduleRepository(ApiTransport &transport) : m_transport(transport) {}
    virtual ~ScheduleRepository() = default;

    // Fails with the call's error or with ScheduleResponseIdentityMismatch.
    virtual Task<DeviceSchedule> getSchedule(QString deviceId);
    // Sends the entries (without source schedule names) and the enabled flag with the expected
    // version; the zone and version of `schedule` are not sent. A failedPrecondition answer is a
    // conflict; every other failure, the identity mismatch included, passes to the caller.
    virtual Task<ScheduleSaveResult> setSchedule(QString deviceId, DeviceSchedule schedule, qint64 expectedVersion);

private:
    ApiTransport &m_transport;
};

} // namespace qavi
