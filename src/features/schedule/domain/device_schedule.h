#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>

#include <optional>

namespace qavi {

// One weekly slot of a device schedule.
struct ScheduleEntry {
    // Days on which the slot starts: bit 0 Monday … bit 6 Sunday; valid masks lie in 1..127.
    int dowMask = 0;
    // Minute of the day at which the slot begins, 0..1439.
    int startMinute = 0;
    // Minute of the day at which it ends (exclusive), 0..1439; an end not after the start runs past
    // midnight into the next day.
    int endMinute = 0;
    QString channelId;
    // The service-side schedule the entry was taken from; "" when none. Not part of equality.
    QString sourceScheduleName;

    bool operator==(const ScheduleEntry &other) const
    {
        return dowMask == other.dowMask && startMinute == other.startMinute && endMinute == other.endMinute
            && channelId == other.channelId;
    }
};

// One device's weekly schedule, as the service versions it.
struct DeviceSchedule {
    bool enabled = false;
    // Assigned by the service; higher is newer. The expected version of the next save.
    qint64 version = 0;
    // IANA zone in which the entries are read.
    QString timezone;
    // In the service's order, which decides between entries that cover the same minute.
    QList<ScheduleEntry> entries;

    bool operator==(const DeviceSchedule &) const = default;
};

// Which entry covers an instant: its key and channel id, both "" in a gap (never absent).
struct ScheduleOccupancy {
    QString entryKey;
    QString channelId;

    bool isGap() const { return entryKey.isEmpty() && channelId.isEmpty(); }
    bool operator==(const ScheduleOccupancy &) const = default;
};

enum class ScheduleValidationErrorCode { tooManyEntries, invalidEntry, overlap };

struct ScheduleValidationError {
    ScheduleValidationErrorCode code = ScheduleValidationErrorCode::invalidEntry;
    // For invalidEntry only: the zero-based index of the first offending entry.
    std::optional<int> index;

    bool operator==(const ScheduleValidationError &) const = default;
};

namespace ScheduleLimits {
inline constexpr int kMaxEntries = 64;
inline constexpr int kMinSlotMinutes = 5;
inline constexpr int kMinutesPerDay = 1440;
inline constexpr int kAllDaysMask = 127;
} // namespace ScheduleLimits

// "<dowMask>|<startMinute>|<endMinute>|<channelId>", numbers in decimal.
QString entryKey(const ScheduleEntry &entry);

// The first entry in list order that covers the given wall-clock date and time, which must already
// be expressed in the schedule's own zone; seconds are ignored. Looks neither at `enabled` nor at
// whether the list is empty: callers do. Reads no clock and no zone.
ScheduleOccupancy desiredAt(const QList<ScheduleEntry> &entries, QDate localDate, QTime localTime);
// The same, reading only the date and time fields of `localDateTime` (its zone is not looked at).
ScheduleOccupancy desiredAt(const QList<ScheduleEntry> &entries, const QDateTime &localDateTime);

// Whether the list may be saved: none when it may, else the first failure (count, then each entry
// in order, then overlaps between every pair of day intervals).
std::optional<ScheduleValidationError> validateEntries(const QList<ScheduleEntry> &entries);

// The slot's length in minutes: end − start, or end − start + 1440 across midnight.
int slotLengthMinutes(const ScheduleEntry &entry);

} // namespace qavi
