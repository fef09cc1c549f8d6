/*
 * Carries out each schedule operation as one call on the service client and maps the answer to
 * domain values. Both methods are coroutines that take their arguments by value, so the device id
 * used after the await lives in the coroutine itself. Each answer's device id is compared before
 * mapping, because the mapper drops that id and a mismatch could not be noticed later.
 */
#include "features/schedule/data/schedule_repository.h"

#include "core/network/connect_error.h"
#include "features/schedule/data/schedule_wire_mapper.h"
#include "gen/qavi/music/v1/schedule_service_client.h"

namespace qavi {

namespace v1 = music::v1;

Task<DeviceSchedule> ScheduleRepository::getSchedule(QString deviceId)
{
    v1::GetScheduleRequest request;
    request.set_device_id(deviceId.toStdString());
    const v1::ScheduleServiceClient client(m_transport);
    auto call = client.getSchedule(request);
    const v1::GetScheduleResponse response = co_await std::move(call);
    if (QString::fromStdString(response.schedule().device_id()) != deviceId)
        throw ScheduleResponseIdentityMismatch();
    co_return ScheduleWireMapper::scheduleFromProto(response.schedule());
}

Task<ScheduleSaveResult> ScheduleRepository::setSchedule(QString deviceId, DeviceSchedule schedule,
                                                         qint64 expectedVersion)
{
    v1::SetScheduleRequest request;
    request.set_device_id(deviceId.toStdString());
    for (const auto &entry : schedule.entries)
        ScheduleWireMapper::entryToProto(entry, *request.add_entries());
    request.set_enabled(schedule.enabled);
    request.set_expected_version(expectedVersion);
    const v1::ScheduleServiceClient client(m_transport);
    std::optional<v1::SetScheduleResponse> response;
    try {
        auto call = client.setSchedule(request);
        response = co_await std::move(call);
    } catch (const ConnectError &error) {
        // Only this code becomes a result; rethrowing the others keeps a network or permission
        // failure from looking like a version conflict.
        if (error.code() != ConnectCode::failedPrecondition)
            throw;
    }
    // Still empty only when the handler above swallowed failedPrecondition, since every other path
    // has stored an answer or thrown.
    if (!response)
        co_return ScheduleSaveConflict{};
    if (QString::fromStdString(response->schedule().device_id()) != deviceId)
        throw ScheduleResponseIdentityMismatch();
    co_return ScheduleSaveSuccess{ScheduleWireMapper::scheduleFromProto(response->schedule())};
}

} // namespace qavi
