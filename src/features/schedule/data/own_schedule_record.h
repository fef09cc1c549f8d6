#pragma once

#include "features/schedule/domain/device_schedule.h"

#include <QByteArray>
#include <QString>

#include <variant>

namespace qavi {

// The stored form of the device's own schedule:
// {"schemaVersion":1,"enabled":…,"version":…,"timezone":…,"entries":[{"dowMask","startMinute",
// "endMinute","channelId"[,"sourceScheduleName"]}…]} in this member order; the source schedule
// name only when it is not empty.
namespace OwnScheduleRecord {

inline constexpr int kSchemaVersion = 1;

QByteArray encode(const DeviceSchedule &schedule);

// What reading stored text yields.
struct Absent {};          // no text, or empty text: nothing stored
struct Unparseable {       // not JSON: worth a warning
    QString error;
};
struct Corrupt {};         // JSON of another shape or schema version: worth a warning
using DecodeResult = std::variant<Absent, Unparseable, Corrupt, DeviceSchedule>;

// Strict on the shape (see encode; a missing or other "schemaVersion" is corrupt, one bad entry
// spoils the whole record); values are not range-checked. A pure function of the bytes.
DecodeResult decode(QByteArrayView stored);

} // namespace OwnScheduleRecord

} // namespace qavi
