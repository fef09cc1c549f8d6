#pragma once

#include "core/async/task.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/domain/effective_queue_projection.h"
#include "features/player/domain/now_playing.h"
#include "features/player/domain/playback_context.h"
#include "features/player/domain/playback_slot_admission.h"

#include <QString>

#include <functional>
#include <optional>

namespace qavi {

// What station playback needs of the player: hand it a block's queue, read what it plays, keep its
// play mode, and hear about its changes. The device binds it to the now-playing controller.
class StationPlayerPort {
public:
    virtual ~StationPlayerPort() = default;

    // Hands a resolved context to the player; does nothing when the player already holds that
    // context unless `reseat` is set.
    virtual Task<> applyResolvedChannel(PlaybackContext context, bool reseat,
                                        std::optional<PlaybackSlotAdmission> slotAdmission,
                                        PlaybackIntent startIntent) = 0;
    virtual void pause() = 0;
    // The service's playback slot for a channel; never fails.
    virtual Task<PlaybackSlotAdmission> ensureSlot(QString channelId) = 0;
    virtual void setShuffle(bool enabled) = 0;
    virtual void setLoopAll(bool loopAll) = 0;

    // The settled now-playing state; none before the first selection.
    virtual std::optional<NowPlaying> settled() const = 0;
    // The channel (context) id the player holds; empty when none.
    virtual QString currentChannelId() const = 0;
    virtual PlayerPlaybackOptions options() const = 0;

    // Called after every change of the now-playing state.
    virtual StreamSubscription onStateChanged(std::function<void()> listener) = 0;
    // Called after the play mode may have changed.
    virtual StreamSubscription onOptionsChanged(std::function<void()> listener) = 0;
    virtual StreamSubscription onTransition(std::function<void(const PlayerTransitionEvent &)> listener) = 0;
};

} // namespace qavi
