#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "features/station/domain/station_load_result.h"

#include <QString>

#include <optional>
#include <stdexcept>

namespace qavi {

// What the station controller publishes: the station held, the block on air, and why it stopped.
struct StationPlaybackState {
    std::optional<QString> stationId;
    qint64 stationVersion = 0;
    std::optional<QString> blockId;
    std::optional<QString> blockName;
    std::optional<UtcTime> blockValidUntil;
    std::optional<QString> chainLocalDate;
    QString timezone;
    std::optional<StationStopReason> stopReason;
    // A changed block waits for the next track change.
    bool pendingApply = false;

    bool operator==(const StationPlaybackState &) const = default;

    // A station is held and not stopped.
    bool isActive() const { return stationId.has_value() && !stopReason.has_value(); }
};

// A station start refused while an audio-data clear holds station work shut.
class StationAudioAdmissionClosedException : public std::runtime_error {
public:
    StationAudioAdmissionClosedException() : std::runtime_error("StationAudioAdmissionClosedException") {}
};

// The result of closing station work for an audio-data clear; both flags are true whenever one is
// returned.
struct StationAudioMaintenanceSnapshot {
    bool runtimeIdle = false;
    bool prefetchIdle = false;

    bool operator==(const StationAudioMaintenanceSnapshot &) const = default;
};

// The station side of an audio-data clear.
class StationAudioMaintenancePort {
public:
    virtual ~StationAudioMaintenancePort() = default;
    // Shuts station work out and completes once none remains; concurrent callers share one drain.
    virtual Task<StationAudioMaintenanceSnapshot> closeAndDrainForAudioClear() = 0;
    // StateError "cannot reopen station admission while draining" during a drain.
    virtual void reopenAdmissionAfterAudioClear() = 0;
};

} // namespace qavi
