#pragma once

#include "core/async/task.h"
#include "features/player/domain/engine_records.h"

namespace qavi {

// What the player found when it drained for whole-cache maintenance.
struct PlayerAudioMaintenanceSnapshot {
    bool noPendingLoad = false;
    // None of the start-up selection retry, load retry and stall watchdog timers is active.
    bool noTimers = false;
    bool noRecovery = false;
    // Always set by the producer.
    bool admissionClosed = true;
    AudioEngineReleaseSnapshot engine;

    // The player's own work and the engine's preparation and leases are quiet; admission and the
    // engine's other flags are not consulted.
    bool isVerified() const
    {
        return noPendingLoad && noTimers && noRecovery && engine.noPreparationInFlight && engine.noLeaseHeld;
    }
};

// How whole-cache maintenance drains the player and lets it play again.
class PlayerAudioMaintenancePort {
public:
    virtual ~PlayerAudioMaintenancePort() = default;
    // Closes playback admission and quiesces the player; concurrent callers share one result.
    virtual Task<PlayerAudioMaintenanceSnapshot> closeAndDrainForAudioClear() = 0;
    virtual void reopenAdmissionAfterAudioClear() = 0;
};

} // namespace qavi
