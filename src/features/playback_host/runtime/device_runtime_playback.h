#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "features/player/domain/audio_output_status.h"
#include "features/player/domain/player_volume.h"

#include <QString>

#include <optional>
#include <vector>

namespace qavi {

// What the host reads and does of a running device's player: the player's record of a failed output
// route, a resume of playback once the player's engine is ready, whether it plays steadily and its
// play/pause toggle from the player list. A runtime's container implements it when its device plays
// through a player; the host reaches it through DeviceRuntime::readIfReady. What the device's row
// shows (the title, playing, the volume) is read here too, and changes with presentationSources.
class DeviceRuntimePlayback {
public:
    virtual ~DeviceRuntimePlayback() = default;

    // The player's output route recovery record; lives as long as the container's services.
    virtual const ValueNotifier<OutputRouteRecoveryState> *outputRouteRecovery() const = 0;
    // Waits for the first selection and an engine, then makes sure playback runs; false when
    // nothing could start. Starts nothing once `abandoned` is cancelled, and gives way to a pause
    // or play that came while it waited.
    virtual Task<bool> startWhenEngineReady(CancellationToken abandoned) = 0;
    // The device's engine plays on a new route (moved to another output): the player's lost route
    // is over, and it plays again when asked to.
    virtual void outputRouteRestored() = 0;
    // The now-playing value exists, is neither loading nor failed, and its intent is playing.
    virtual bool isPlayingSteadily() const = 0;
    virtual void togglePlay() = 0;

    // The title of the settled now-playing value's track; none without a settled value.
    virtual std::optional<QString> nowPlayingTitle() const = 0;
    // The settled now-playing value exists and its intent is playing.
    virtual bool isPlaying() const = 0;
    // The player's volume; none once the services are gone.
    virtual std::optional<PlayerVolume> volume() const = 0;
    // The notifiers whose changes alter the title, playing or the volume; each lives as long as
    // the container's services. Empty once the services are gone.
    virtual std::vector<const ValueNotifierBase *> presentationSources() const = 0;
};

} // namespace qavi
