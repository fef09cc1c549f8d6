#pragma once

#include "core/async/task.h"

namespace qavi {

// What closing and draining support for a local override achieved: the support commands and the
// session lifecycle have drained, and whether the support playback restoration drained too (true
// when there is none).
struct SupportAudioMaintenanceSnapshot {
    bool commandsDrained = true;
    bool lifecycleDrained = true;
    bool restorationDrained = true;

    bool operator==(const SupportAudioMaintenanceSnapshot &) const = default;
};

// Closes support's hold on the player for a local override (the venue acts on screen, or all
// audio data is cleared) and opens it again for future sessions.
class SupportAudioMaintenancePort {
public:
    virtual ~SupportAudioMaintenancePort() = default;
    virtual Task<SupportAudioMaintenanceSnapshot> closeAndDrainForLocalOverride() = 0;
    virtual void reopenForFutureSessions() = 0;
};

} // namespace qavi
