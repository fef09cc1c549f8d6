// The device's schedule as the schedule service sends it (Schedule on the wire): what the mapping
// gives is stored as the device's own schedule and reads back the same, and its entries go back
// to the wire unchanged (the source schedule name is never sent).

#include "fuzz_support.h"

#include "features/schedule/data/own_schedule_record.h"
#include "features/schedule/data/schedule_wire_mapper.h"
#include "qavi/music/v1/schedule.pb.h"

#include <limits>

using namespace qavi;

namespace {

namespace wire = music::v1;

QByteArray bytesOf(const wire::Schedule &schedule)
{
    const std::string bytes = schedule.SerializeAsString();
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    // Written as the schedule editor sends its entries.
    wire::Schedule schedule;
    schedule.set_id("schedule-1");
    schedule.set_device_id("dev-1");
    schedule.set_enabled(true);
    schedule.set_timezone("Asia/Bangkok");
    schedule.set_version(17);
    ScheduleWireMapper::entryToProto(ScheduleEntry{0x1f, 420, 660, QStringLiteral("channel-a"), {}},
                                     *schedule.add_entries());
    ScheduleWireMapper::entryToProto(ScheduleEntry{0x60, 1320, 120, QStringLiteral("channel-\xc3\xa4"), {}},
                                     *schedule.add_entries());
    schedule.mutable_entries(1)->set_source_schedule_name("Weekend");
    wire::Schedule extremes;
    extremes.set_version(std::numeric_limits<std::int64_t>::min());
    ScheduleWireMapper::entryToProto(
        ScheduleEntry{std::numeric_limits<int>::max(), -1, std::numeric_limits<int>::min(), {}, {}},
        *extremes.add_entries());
    return {bytesOf(schedule), bytesOf(extremes), bytesOf(wire::Schedule())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    wire::Schedule message;
    if (!message.ParseFromArray(data, int(size)))
        return 0;
    const DeviceSchedule schedule = ScheduleWireMapper::scheduleFromProto(message);
    fuzz::check(schedule.entries.size() == message.entries_size(), "entries lost");

    const OwnScheduleRecord::DecodeResult stored = OwnScheduleRecord::decode(OwnScheduleRecord::encode(schedule));
    const DeviceSchedule *readBack = std::get_if<DeviceSchedule>(&stored);
    fuzz::check(readBack != nullptr, "the stored schedule does not read back");
    fuzz::check(*readBack == schedule, "the stored schedule reads back changed");
    for (qsizetype i = 0; i < schedule.entries.size(); ++i) {
        fuzz::check(readBack->entries[i].sourceScheduleName == schedule.entries[i].sourceScheduleName,
                    "a source schedule name changed through the store");
        wire::ScheduleEntry sent;
        ScheduleWireMapper::entryToProto(schedule.entries[i], sent);
        fuzz::check(sent.source_schedule_name().empty(), "a source schedule name was sent");
        fuzz::check(ScheduleWireMapper::entryFromProto(sent) == schedule.entries[i], "an entry changed on the wire");
    }
    return 0;
}
