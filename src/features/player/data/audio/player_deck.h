#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "core/utils/argument_error.h"
#include "features/player/data/audio/audio_player.h"
#include "features/player/data/audio/deck_state.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/data/audio/lifetime_guard.h"
#include "features/player/data/audio/output_route_adapter.h"

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

// The start of a deck ended before any audio was produced: the source completed or the player
// went idle. The playback session treats it apart from other start failures.
class PlaybackEndedBeforeAudio : public StateError {
public:
    PlaybackEndedBeforeAudio() : StateError(QStringLiteral("playback ended before producing audio")) {}
};

// One deck over one audio player for the deck's whole life. It installs sources, starts playback
// and reports success only once audio really advances (the confirmed start), keeps the fader that
// the crossfade moves and the track's loudness gain, and forwards the player's state, position,
// duration and the errors that occur after a confirmed start.
class PlayerDeck {
public:
    // Asks the shared audio session to become active; answers whether it was granted.
    using SessionActivation = std::function<Task<bool>()>;

    PlayerDeck(std::unique_ptr<AudioPlayer> player, ScopedAppLogger logger, SessionActivation activateSession = {});
    PlayerDeck(const PlayerDeck &) = delete;
    PlayerDeck &operator=(const PlayerDeck &) = delete;
    ~PlayerDeck();

    // From now on every source goes through `adapter` as the player of `role` (the engine routes
    // its decks so when it is built over a route adapter, before any source is set).
    void routeThrough(std::shared_ptr<OutputRouteAdapter> adapter, RouteRole role);
    // Through the route when there is one, else on the player; errors propagate.
    Task<> setSource(AudioSource source);
    // Succeeds only on a confirmed start; the first outcome decides (see the failure texts).
    Task<> play();
    Task<> pause();
    Task<> stop();
    Task<> seek(Duration position);
    // Sets the fader (clamped to 0…1); nothing is written when it does not change.
    Task<> setVolume(double value);
    // Sets the track gain from decibels and always writes fader × gain.
    Task<> setTrackGain(double gainDb);
    Task<> dispose();

    Duration position() const;
    std::optional<Duration> duration() const;
    Duration bufferedPosition() const;
    DeckState state() const;
    double fader() const { return m_fader; }
    double trackGain() const { return m_trackGain; }
    bool hasPendingStart() const { return m_pendingStart != nullptr; }
    AudioPlayer &player() const { return *m_player; }
    const OutputRouteAdapter *routeAdapter() const { return m_route.get(); }
    RouteRole routeRole() const { return m_routeRole; }

    // The player's combined playing flag and processing state (on every change).
    EventStream<DeckState> stateStream() const { return m_states.stream(); }
    EventStream<Duration> positionStream() const { return m_positions.stream(); }
    EventStream<std::optional<Duration>> durationStream() const { return m_durations.stream(); }
    // Errors of playback after a confirmed start; ends at dispose().
    EventStream<std::exception_ptr> failureStream() const { return m_failures.stream(); }

    static double linearFromDb(double gainDb);

private:
    struct StartAttempt;
    void cancelPendingStart();
    void publishState();

    std::unique_ptr<AudioPlayer> m_player;
    ScopedAppLogger m_logger;
    SessionActivation m_activateSession;
    // Shared with the engine that owns the adapter and disposes it after the decks.
    std::shared_ptr<OutputRouteAdapter> m_route;
    RouteRole m_routeRole = RouteRole::selected;
    double m_trackGain = 1.0;
    double m_fader = 1.0;
    // The start in progress; shared with the play() coroutine that decides it.
    std::shared_ptr<StartAttempt> m_pendingStart;
    std::optional<DeckState> m_lastState;
    Broadcast<DeckState> m_states;
    Broadcast<Duration> m_positions;
    Broadcast<std::optional<Duration>> m_durations;
    Broadcast<std::exception_ptr> m_failures;
    bool m_disposed = false;
    LifetimeGuard m_life;
};

} // namespace qavi
