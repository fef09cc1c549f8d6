#pragma once

#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/player/domain/audio_output_status.h"

namespace qavi {

// What the host reads and does of a running device's player: the player's record of a failed output
// route, a resume of playback once the player's engine is ready, whether it plays steadily and its
// play/pause toggle from the player list. A runtime's container implements it when its device plays
// through a player; the host reaches it through DeviceRuntime::readIfReady.
class DeviceRuntimePlayback {
public:
    virtual ~DeviceRuntimePlayback() = default;

    // The player's output route recovery record; lives as long as the container's services.
    virtual const ValueNotifier<OutputRouteRecoveryState> *outputRouteRecovery() const = 0;
    // Waits for the first selection and an engine, then makes sure playback runs; false when
    // nothing could start.
    virtual Task<bool> startWhenEngineReady() = 0;
    // The now-playing value exists, is neither loading nor failed, and its intent is playing.
    virtual bool isPlayingSteadily() const = 0;
    virtual void togglePlay() = 0;
};

} // namespace qavi
