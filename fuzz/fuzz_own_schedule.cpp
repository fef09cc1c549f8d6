// The stored record of the device's own schedule: what an accepted record gives, source schedule
// names included, is written and read back unchanged.

#include "fuzz_support.h"

#include "features/schedule/data/own_schedule_record.h"

#include <limits>

using namespace qavi;

namespace {

bool sameSchedule(const DeviceSchedule &a, const DeviceSchedule &b)
{
    if (!(a == b))
        return false;
    // Equality of entries leaves the source schedule name out; the record keeps it.
    for (qsizetype i = 0; i < a.entries.size(); ++i) {
        // Indexes b with a's range, which relies on the equality check above having ruled out
        // lists of different lengths.
        if (a.entries[i].sourceScheduleName != b.entries[i].sourceScheduleName)
            return false;
    }
    return true;
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    DeviceSchedule schedule;
    schedule.enabled = true;
    schedule.version = 17;
    schedule.timezone = QStringLiteral("Asia/Bangkok");
    // Days are a bit mask and times are minutes of the day: 0x1f sets the five lowest bits, and
    // 420 to 660 is 07:00 to 11:00. The second entry, 1320 to 120, starts at 22:00 and ends at
    // 02:00, so its end is smaller than its start.
    schedule.entries = {ScheduleEntry{0x1f, 420, 660, QStringLiteral("channel-a"), QStringLiteral("Weekdays")},
                        ScheduleEntry{0x60, 1320, 120, QStringLiteral("channel-\xc3\xa4"), {}}};
    DeviceSchedule foreign;
    foreign.version = std::numeric_limits<qint64>::min();
    // Values outside any real day or mask. The encoder writes them as they are, which shows the
    // decoder numbers at the limits of their types.
    foreign.entries = {ScheduleEntry{std::numeric_limits<int>::max(), -1, std::numeric_limits<int>::min(), {}, {}}};
    // The handwritten seeds give the source schedule name as a number and a schema version with no
    // other members.
    return {OwnScheduleRecord::encode(schedule), OwnScheduleRecord::encode(foreign), OwnScheduleRecord::encode({}),
            QByteArray(R"({"schemaVersion":1,"enabled":false,"version":3,"timezone":"UTC","entries":[{"dowMask":1,)"
                       R"("startMinute":0,"endMinute":0,"channelId":"c","sourceScheduleName":7}]})"),
            QByteArray(R"({"schemaVersion":2})")};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const OwnScheduleRecord::DecodeResult decoded = OwnScheduleRecord::decode(bytes);
    // Works both ways: empty input must read as absent, and input with even one byte must not,
    // whether or not it is a valid record.
    fuzz::check(std::holds_alternative<OwnScheduleRecord::Absent>(decoded) == bytes.isEmpty(),
                "a record that is not empty read as absent");
    const DeviceSchedule *schedule = std::get_if<DeviceSchedule>(&decoded);
    // The pointer is null for every result other than a schedule, so absent and refused records
    // both end here.
    if (!schedule)
        return 0;
    const QByteArray written = OwnScheduleRecord::encode(*schedule);
    const OwnScheduleRecord::DecodeResult again = OwnScheduleRecord::decode(written);
    const DeviceSchedule *scheduleAgain = std::get_if<DeviceSchedule>(&again);
    fuzz::check(scheduleAgain != nullptr, "written schedule unreadable");
    // Uses the stricter comparison, because plain equality would miss a lost source schedule name.
    fuzz::check(sameSchedule(*scheduleAgain, *schedule), "schedule changed through a write");
    fuzz::check(OwnScheduleRecord::encode(*scheduleAgain) == written, "written schedule is not stable");
    return 0;
}
