#pragma once

#include "core/async/shared_task.h"
#include "core/logging/app_logger.h"
#include "features/player/data/audio/output_route_adapter.h"
#include "features/player/data/audio/playback_engine.h"

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AudioEngine;

// The engine the playback session holds: forwards every call to one inner AudioEngine and
// re-publishes its streams on streams of its own, so subscribers keep their subscriptions when
// the inner engine is replaced (a device moved to another audio output). An event of an engine
// that is no longer current, or of an older binding, is dropped.
//
// States: bound, rebinding (no engine current between detach and promote), faulted (final until
// disposal), disposed (final). Runs on the event loop.
class ReplaceableAudioEngine final : public PlaybackEngine {
public:
    // Builds a new paused inner engine over the given route adapter (none in single-device mode).
    using EngineBuilder = std::function<Task<std::unique_ptr<AudioEngine>>(std::shared_ptr<OutputRouteAdapter>)>;

    // `mediaSessionDisposer` disposes the device's media-session binding (none without one).
    ReplaceableAudioEngine(std::unique_ptr<AudioEngine> engine, EngineBuilder builder, ScopedAppLogger logger,
                           std::function<Task<>()> mediaSessionDisposer = {});
    ~ReplaceableAudioEngine() override;

    void applyIntent(PlaybackIntent intent) override;
    Task<> load(PlayerTrack track, qint64 selectionEpoch) override;
    Task<> play() override;
    Task<> pause() override;
    Task<> seek(Duration position) override;
    Task<> setVolume(double volume) override;
    // Never throws: without a usable engine (rebinding, faulted, disposed), the last volume set on
    // the facade, else 1.
    double volume() const override;
    Task<bool> crossfadeToSelection(PlayerTrack track, qint64 queueGeneration, qint64 selectionEpoch) override;
    Task<bool> commitCrossfadeTransition(CrossfadeTransitionDue due, qint64 selectionEpoch, PlayerTrack next) override;
    Task<std::optional<PlaybackIncidentOutcome>> recover(EngineTrackFailure failure) override;
    Task<AudioEngineReleaseSnapshot> stopAndReleaseAudio() override;
    void reopenAudioAdmission() override;
    Task<> applyCrossfadeEnabled(bool enabled) override;
    Task<> dispose() override;

    EventStream<CrossfadeTransitionDue> transitionDueStream() const override { return m_transitionDue.stream(); }
    EventStream<Duration> positionStream() const override { return m_position.stream(); }
    EventStream<std::optional<Duration>> durationStream() const override { return m_duration.stream(); }
    EventStream<EnginePlaybackSnapshot> snapshotStream() const override { return m_snapshot.stream(); }
    EventStream<EngineTrackCompletion> completionStream() const override { return m_completion.stream(); }
    EventStream<EngineTrackFailure> failureStream() const override { return m_failure.stream(); }
    EventStream<PlayerMediaAction> mediaActionStream() const override { return m_mediaAction.stream(); }
    EventStream<PlaybackIncidentOutcome> incidentOutcomeStream() const override { return m_incidentOutcome.stream(); }
    // The current engine's route faults and the facade's own rebind fault; the stream outlives
    // every replacement of the engine and ends at disposal. Synchronous.
    EventStream<OutputRouteFault> outputRouteFaultStream() const { return m_routeFault.stream(); }
    // The current engine's route adapter; none in single-device mode and while no engine is current.
    std::shared_ptr<OutputRouteAdapter> currentRouteAdapter() const;

    // ---- replacement for a new audio output ----
    // Detaches the current engine, requires it to release fully and disposes it.
    Task<> disposeCurrentAfterAdmissionClosed();
    // A new paused engine from the builder over `adapter`; not yet current.
    Task<std::unique_ptr<AudioEngine>> buildPausedEngine(std::shared_ptr<OutputRouteAdapter> adapter);
    // Makes a built engine current, forwards its streams and gives it the last volume set on the
    // facade (0.0 while the player is muted).
    void promotePausedEngine(std::unique_ptr<AudioEngine> engine);
    // Records the fault once, announces it on the route-fault stream and tears the current engine
    // down; the facade stays unusable.
    void faultOutputRebind(QString fault);

    bool isDisposed() const { return m_disposed; }
    bool hasCurrentEngine() const { return static_cast<bool>(m_current); }
    const AudioEngine *currentEngine() const { return m_current.get(); }
    qint64 bindGeneration() const { return m_bindGeneration; }

private:
    // Shared with the forwarded calls in flight, which keep a detached engine alive until they end.
    std::shared_ptr<AudioEngine> requireCurrent() const;
    void bind(std::shared_ptr<AudioEngine> engine);
    std::shared_ptr<AudioEngine> detach();
    Task<> runDispose();
    template<typename T>
    StreamSubscription forward(EventStream<T> from, Broadcast<T> &to, const AudioEngine *engine, qint64 generation);

    std::shared_ptr<AudioEngine> m_current;
    EngineBuilder m_builder;
    ScopedAppLogger m_logger;
    std::function<Task<>()> m_mediaSessionDisposer;
    qint64 m_bindGeneration = 0;
    bool m_disposed = false;
    std::optional<SharedTask<>> m_disposal;
    std::optional<QString> m_rebindFault;
    // The last volume set on the facade, for an engine promoted later.
    std::optional<double> m_volume;

    Broadcast<Duration> m_position;
    Broadcast<std::optional<Duration>> m_duration;
    Broadcast<EnginePlaybackSnapshot> m_snapshot;
    Broadcast<EngineTrackCompletion> m_completion;
    Broadcast<EngineTrackFailure> m_failure;
    Broadcast<PlayerMediaAction> m_mediaAction;
    Broadcast<CrossfadeTransitionDue> m_transitionDue;
    Broadcast<PlaybackIncidentOutcome> m_incidentOutcome;
    Broadcast<OutputRouteFault> m_routeFault;
    std::array<StreamSubscription, 9> m_forwarding;
    // Lets a disposal that outlives the facade see that it is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
