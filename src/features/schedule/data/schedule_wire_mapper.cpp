/*
 * Copies schedule fields one to one between protobuf messages and domain values, converting text
 * between UTF-8 std::string and QString. Minutes and day masks pass through without range checks,
 * so validation belongs to the callers. Reading builds new values, while writing fills a message
 * that the caller owns.
 */
#include "features/schedule/data/schedule_wire_mapper.h"

#include "qavi/music/v1/schedule.pb.h"

namespace qavi::ScheduleWireMapper {

ScheduleEntry entryFromProto(const music::v1::ScheduleEntry &entry)
{
    ScheduleEntry value;
    value.dowMask = entry.dow_mask();
    value.startMinute = entry.start_minute();
    value.endMinute = entry.end_minute();
    value.channelId = QString::fromStdString(entry.channel_id());
    value.sourceScheduleName = QString::fromStdString(entry.source_schedule_name());
    return value;
}

DeviceSchedule scheduleFromProto(const music::v1::Schedule &schedule)
{
    DeviceSchedule value;
    value.enabled = schedule.enabled();
    value.version = schedule.version();
    value.timezone = QString::fromStdString(schedule.timezone());
    value.entries.reserve(schedule.entries_size());
    for (const auto &entry : schedule.entries())
        value.entries.push_back(entryFromProto(entry));
    return value;
}

void entryToProto(const ScheduleEntry &entry, music::v1::ScheduleEntry &out)
{
    // Sets fields on the message in place; the repository passes an entry it has just added to its
    // request.
    out.set_dow_mask(entry.dowMask);
    out.set_start_minute(entry.startMinute);
    out.set_end_minute(entry.endMinute);
    out.set_channel_id(entry.channelId.toStdString());
}

} // namespace qavi::ScheduleWireMapper
