/*
 * Answers which weekly slot covers a wall-clock minute and whether a list of slots may be saved.
 * Both rest on the same reading of an entry: a day mask, a start and an exclusive end that may lie
 * past midnight. The lookup tests today's and yesterday's mask bits, while validation cuts each
 * entry into pieces within one day and compares them in pairs. Nothing here keeps state between
 * calls.
 */
#include "features/schedule/domain/device_schedule.h"

#include <vector>

namespace qavi {

namespace {

using namespace ScheduleLimits;

bool holdsDay(int mask, int bit)
{
    return (mask >> bit) & 1;
}

// Example: mask 1 (Monday) from 1380 to 60. On Tuesday at 00:30 the minute is 30 and Monday is
// yesterday, so the last condition holds; on Monday at 00:30 neither does.
bool covers(const ScheduleEntry &entry, int todayBit, int yesterdayBit, int minute)
{
    if (entry.startMinute < entry.endMinute)
        return holdsDay(entry.dowMask, todayBit) && entry.startMinute <= minute && minute < entry.endMinute;
    // Across midnight: the mask names the days on which the slot starts.
    return (holdsDay(entry.dowMask, todayBit) && minute >= entry.startMinute)
        || (holdsDay(entry.dowMask, yesterdayBit) && minute < entry.endMinute);
}

bool isValidEntry(const ScheduleEntry &entry)
{
    if (entry.dowMask < 1 || entry.dowMask > kAllDaysMask)
        return false;
    if (entry.startMinute < 0 || entry.startMinute >= kMinutesPerDay)
        return false;
    if (entry.endMinute < 0 || entry.endMinute >= kMinutesPerDay)
        return false;
    // Equal minutes need their own refusal: slotLengthMinutes gives 1440 for them, which would
    // pass the minimum. By contrast, 1438 to 2 gives 4 and fails it.
    if (entry.startMinute == entry.endMinute)
        return false;
    return slotLengthMinutes(entry) >= kMinSlotMinutes;
}

// A half-open stretch [start, end) of one weekday (0 = Monday).
struct DayInterval {
    int day;
    int start;
    int end;
};

std::vector<DayInterval> dayIntervals(const QList<ScheduleEntry> &entries)
{
    std::vector<DayInterval> intervals;
    // At most seven days with two pieces each.
    intervals.reserve(std::size_t(entries.size()) * 14);
    for (const auto &entry : entries) {
        for (int day = 0; day < 7; ++day) {
            if (!holdsDay(entry.dowMask, day))
                continue;
            if (entry.startMinute < entry.endMinute) {
                intervals.push_back({day, entry.startMinute, entry.endMinute});
            } else {
                // An end of 0 makes the second piece [0, 0), which is empty and meets nothing in
                // the overlap test.
                intervals.push_back({day, entry.startMinute, kMinutesPerDay});
                // Sunday's overnight part lands on Monday.
                intervals.push_back({(day + 1) % 7, 0, entry.endMinute});
            }
        }
    }
    return intervals;
}

} // namespace

QString entryKey(const ScheduleEntry &entry)
{
    return QString::number(entry.dowMask) + u'|' + QString::number(entry.startMinute) + u'|'
        + QString::number(entry.endMinute) + u'|' + entry.channelId;
}

int slotLengthMinutes(const ScheduleEntry &entry)
{
    return entry.startMinute < entry.endMinute ? entry.endMinute - entry.startMinute
                                               : entry.endMinute - entry.startMinute + kMinutesPerDay;
}

ScheduleOccupancy desiredAt(const QList<ScheduleEntry> &entries, QDate localDate, QTime localTime)
{
    const int weekday = localDate.dayOfWeek(); // 1 = Monday … 7 = Sunday
    // Qt gives weekday 0 for an invalid date; an unusable date or time reads as a gap.
    if (weekday < 1 || localTime.isNull() || !localTime.isValid())
        return {};
    const int todayBit = weekday - 1;
    // Monday (1) gives 6, Sunday's bit; Sunday (7) gives 12 % 7 = 5, Saturday's.
    const int yesterdayBit = (weekday + 5) % 7;
    const int minute = localTime.hour() * 60 + localTime.minute();
    for (const auto &entry : entries) {
        if (covers(entry, todayBit, yesterdayBit, minute))
            return ScheduleOccupancy{entryKey(entry), entry.channelId};
    }
    return {};
}

ScheduleOccupancy desiredAt(const QList<ScheduleEntry> &entries, const QDateTime &localDateTime)
{
    return desiredAt(entries, localDateTime.date(), localDateTime.time());
}

std::optional<ScheduleValidationError> validateEntries(const QList<ScheduleEntry> &entries)
{
    if (entries.size() > kMaxEntries)
        return ScheduleValidationError{ScheduleValidationErrorCode::tooManyEntries, std::nullopt};
    for (int i = 0; i < entries.size(); ++i) {
        if (!isValidEntry(entries[i]))
            return ScheduleValidationError{ScheduleValidationErrorCode::invalidEntry, i};
    }
    // Needs the checks above: the pieces are only well formed for masks and minutes in range.
    const auto intervals = dayIntervals(entries);
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        for (std::size_t j = i + 1; j < intervals.size(); ++j) {
            const auto &a = intervals[i];
            const auto &b = intervals[j];
            // Slots that only touch are allowed: for 540–600 and 600–660, 600 < 600 is false.
            if (a.day == b.day && a.start < b.end && b.start < a.end)
                return ScheduleValidationError{ScheduleValidationErrorCode::overlap, std::nullopt};
        }
    }
    return std::nullopt;
}

} // namespace qavi
