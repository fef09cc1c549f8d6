#pragma once

// What the support playback code needs of the player, the station controller and the own schedule,
// as small ports; the device scope binds them to the real objects.

#include "core/async/task.h"
#include "features/player/domain/now_playing.h"
#include "features/player/domain/playback_context.h"
#include "features/player/domain/player_volume.h"
#include "features/player/domain/support_playback_command.h"
#include "features/schedule/domain/device_schedule.h"

#include <optional>

namespace qavi {

struct SupportPlayerReading {
    QString currentChannelId;
    PlaybackSourceAttribution attribution;
    PlayerPlaybackOptions options;
    PlayerVolume volume;
    // Of the settled now-playing value; none without one.
    std::optional<QString> settledTrackId;
    bool settledPlaying = false;
};

class SupportPlayerPort {
public:
    virtual ~SupportPlayerPort() = default;
    virtual SupportPlayerReading read() const = 0;
    virtual Task<SupportPlaybackApplicationOutcome> apply(SupportPlaybackCommand command) = 0;
    virtual void markManualChannelSource() = 0;
    virtual void markScheduleChannelSource(const QString &channelId, const QString &entryKey) = 0;
    // Completes once the support operations queued so far have ended.
    virtual Task<> drain() = 0;
};

struct SupportStationReading {
    std::optional<QString> stationId;
    // A stop reason is set: the station is not running.
    bool stopped = false;
    std::optional<qint64> stationVersion;
    std::optional<QString> stationBlockId;
};

class SupportStationPort {
public:
    virtual ~SupportStationPort() = default;
    virtual SupportStationReading read() const = 0;
    virtual Task<SupportPlaybackApplicationOutcome> playForSupport(QString stationId) = 0;
    virtual Task<> drainOperations() = 0;
};

class SupportSchedulePort {
public:
    virtual ~SupportSchedulePort() = default;
    // Asks the service for the current copy and waits for it.
    virtual Task<> refresh() = 0;
    virtual std::optional<DeviceSchedule> current() const = 0;
};

// The local schedule evaluator's hold while support holds playback.
struct SupportScheduleHold {
    std::function<void()> hold;
    std::function<void()> release;
};

// The entry that covers `at` in the schedule's own zone; throws StateError for an unknown zone.
ScheduleOccupancy supportScheduleOccupancyAt(const DeviceSchedule &schedule, UtcTime at);

} // namespace qavi
