#pragma once

#include "core/async/value_notifier.h"
#include "features/player/data/health/playback_health_classifier.h"

#include <QObject>

#include <optional>

namespace qavi {

class NowPlayingController;

// The five values that the health inputs take from the player's published state.
struct PlaybackHealthPlayerView {
    PlaybackIntent intent = PlaybackIntent::paused;
    PlaybackProcessingState processing = PlaybackProcessingState::idle;
    bool isAudible = false;
    std::exception_ptr buildError;
    bool isLoading = false;

    bool operator==(const PlaybackHealthPlayerView &) const = default;

    // Paused, idle and silent while the player has no value; loading while it has neither a value
    // nor an error.
    static PlaybackHealthPlayerView of(const std::optional<NowPlaying> &state, std::exception_ptr buildError);
};

// Holds the current PlaybackHealthInputs and rebuilds it whenever one of its sources reports a
// change; an unchanged value is not announced. Each source is fed through its own setter, so the
// device scope connects whatever owns the fact (the player, the gateway snapshot, the output
// monitor, the next-track and schedule-gap watchers).
class PlaybackHealthInputsProvider {
public:
    PlaybackHealthInputsProvider() = default;
    PlaybackHealthInputsProvider(const PlaybackHealthInputsProvider &) = delete;
    PlaybackHealthInputsProvider &operator=(const PlaybackHealthInputsProvider &) = delete;

    const ValueNotifier<PlaybackHealthInputs> &inputs() const { return m_inputs; }
    const PlaybackHealthInputs &value() const { return m_inputs.value(); }

    void setPlayerView(const PlaybackHealthPlayerView &view);
    void setImpairment(const std::optional<PlaybackImpairment> &impairment);
    // No snapshot yet: connected, no disconnect.
    void setGateway(const std::optional<GatewayConnectionSnapshot> &snapshot);
    void setOutputStatus(AudioOutputStatus status);
    void setNextTrackCached(bool cached);
    void setInScheduleGap(bool inGap);

    // Follows the player's published state and impairment from now on (and reads them at once).
    // The player outlives this provider's connections, which end with `context`.
    void followPlayer(const NowPlayingController &player, QObject *context);
    // Reads the player's state again, for a change that it does not announce (a failed first
    // selection leaves the state empty and only records its error).
    void refreshPlayer(const NowPlayingController &player);

private:
    template<typename Edit>
    void edit(Edit change)
    {
        PlaybackHealthInputs next = m_inputs.value();
        change(next);
        m_inputs.set(std::move(next));
    }

    ValueNotifier<PlaybackHealthInputs> m_inputs;
};

} // namespace qavi
