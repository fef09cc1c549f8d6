#pragma once

#include "core/async/task.h"

#include <QString>

#include <optional>

namespace qavi {

struct ScheduleAudioDemand;

// Who the device is, as far as its schedule data is concerned. The generations are the write
// counters of the paired-device record and of the device token, so that a re-pairing or a new
// token of the same value still makes a new identity.
struct ScheduleIdentity {
    QString deviceId;
    quint64 pairedDeviceGeneration = 0;
    QString deviceToken;
    quint64 deviceTokenGeneration = 0;

    bool operator==(const ScheduleIdentity &) const = default;
};

// The current identity: none without a non-empty device token and a paired device with a
// non-empty id. Read again after every wait, so that work begun under an old identity stops.
class ScheduleIdentitySource {
public:
    virtual ~ScheduleIdentitySource() = default;
    virtual std::optional<ScheduleIdentity> currentIdentity() const = 0;
    // False while the credentials are still being read at start: no identity then is not "unpaired",
    // and nothing stored may be thrown away for it.
    virtual bool isSettled() const { return true; }
};

// The station day records, which a change of identity throws away with the schedule's.
class StationDayRecordsClearer {
public:
    virtual ~StationDayRecordsClearer() = default;
    virtual Task<> clearAll() = 0;
};

// The schedule audio pre-download, as the own schedule drives it.
class ScheduleAudioPredownloadPort {
public:
    virtual ~ScheduleAudioPredownloadPort() = default;
    // Keeps the audio of this demand (and only it) in the cache.
    virtual Task<> sync(const ScheduleAudioDemand &demand) = 0;
    // Gives up every track held for the schedule.
    virtual Task<> release() = 0;
};

} // namespace qavi
