#pragma once

#include "features/schedule/domain/device_schedule.h"

namespace qavi::music::v1 {
class Schedule;
class ScheduleEntry;
} // namespace qavi::music::v1

namespace qavi {

// Maps schedules between the schedule service's messages and the device's values.
namespace ScheduleWireMapper {

// enabled, version, timezone and the entries in wire order; the wire id and device id are not kept.
DeviceSchedule scheduleFromProto(const music::v1::Schedule &schedule);
ScheduleEntry entryFromProto(const music::v1::ScheduleEntry &entry);
// The days, minutes and channel; the source schedule name is never sent.
void entryToProto(const ScheduleEntry &entry, music::v1::ScheduleEntry &out);

} // namespace ScheduleWireMapper

} // namespace qavi
