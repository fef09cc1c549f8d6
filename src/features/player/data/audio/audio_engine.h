#pragma once

#include "core/async/promise.h"
#include "core/async/shared_task.h"
#include "core/logging/app_logger.h"
#include "features/player/data/audio/audio_source_preparer.h"
#include "features/player/data/audio/crossfade_playback_coordinator.h"
#include "features/player/data/audio/device_media_session.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/data/audio/lifetime_guard.h"
#include "features/player/data/audio/output_route_adapter.h"
#include "features/player/data/audio/playback_incident.h"
#include "features/player/domain/engine_records.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

// The per-device engine: one crossfade coordinator over two decks, one source preparer, the
// current prepared-source lease and the device's media-session publishing. Every selection is
// prepared outside and installed inside a strict chain; every continuation re-checks that it is
// still wanted and releases what it prepared when it is not.
class AudioEngine {
public:
    struct Inputs {
        explicit Inputs(ScopedAppLogger deviceLogger) : logger(std::move(deviceLogger)) {}

        std::unique_ptr<PlayerDeck> selectedDeck;
        DualDeckSession::DeckFactory standbyDeckFactory;
        std::unique_ptr<AudioSourcePreparer> preparer;
        // Removes a track from the cache (entry, file, key); used by recovery of a cached source.
        std::function<Task<>(const QString &trackId)> evictCachedTrack;
        CrossfadeStandbyController::ReadinessReader cacheReadiness;
        std::function<bool()> crossfadeEnabled;
        ScopedAppLogger logger;
        // Borrowed; outlives the engine.
        QueueProjectionConsumerRegistry *queue = nullptr;
        std::function<std::optional<double>(const QString &)> trackGainDb;
        // Shared with the start-up code that bound it; may be null.
        std::shared_ptr<DeviceMediaSession> mediaSession;
        const Clock *clock = nullptr;
        Scheduler *scheduler = nullptr;
        // The device's route adapter in the playback host; none in single-device mode, where the
        // decks set their sources on their players. Shared with whoever built it (a rebind disposes
        // it when the engine never comes to be); the engine disposes it last.
        std::shared_ptr<OutputRouteAdapter> routeAdapter;
        // The file of the check sound "assets/diagnostics/decoder-smoke.wav" that
        // qualifyRoutedOutput() plays on both decks (routed engines only).
        QString routeCheckSoundPath;
    };

    // How long a routed qualification waits for the output to acknowledge both decks.
    static constexpr Duration kRouteAcknowledgementBound = std::chrono::seconds(5);

    explicit AudioEngine(Inputs inputs);
    AudioEngine(const AudioEngine &) = delete;
    AudioEngine &operator=(const AudioEngine &) = delete;
    ~AudioEngine();

    void applyIntent(PlaybackIntent intent);
    Task<> load(PlayerTrack track, qint64 selectionEpoch);
    Task<> play();
    Task<> pause();
    Task<> seek(Duration position);
    Task<> setVolume(double volume);
    double volume() const;
    Task<bool> crossfadeToSelection(PlayerTrack track, qint64 queueGeneration, qint64 selectionEpoch);
    Task<bool> commitCrossfadeTransition(CrossfadeTransitionDue due, qint64 selectionEpoch, PlayerTrack next);
    Task<std::optional<PlaybackIncidentOutcome>> recover(EngineTrackFailure failure);
    Task<AudioEngineReleaseSnapshot> stopAndReleaseAudio();
    void reopenAudioAdmission();
    Task<> applyCrossfadeEnabled(bool enabled);
    Task<> dispose();

    // ---- the playback host's routed output ----
    // On a newly built paused engine: plays the check sound on both decks through their routes and
    // requires the adapter to acknowledge them as a crossfade pair.
    Task<> qualifyRoutedOutput();
    const std::shared_ptr<OutputRouteAdapter> &routeAdapter() const { return m_routeAdapter; }
    // The adapter's first fault, then the end at disposal; synchronous.
    EventStream<OutputRouteFault> outputRouteFaultStream() const { return m_routeFaults.stream(); }
    bool outputLost() const { return m_outputLost; }

    EventStream<Duration> positionStream() const { return m_decks->positionStream(); }
    EventStream<std::optional<Duration>> durationStream() const { return m_decks->durationStream(); }
    EventStream<CrossfadeTransitionDue> transitionDueStream() const { return m_decks->transitionDueStream(); }
    EventStream<EnginePlaybackSnapshot> snapshotStream() const;
    EventStream<EngineTrackCompletion> completionStream() const;
    EventStream<EngineTrackFailure> failureStream() const;
    EventStream<PlayerMediaAction> mediaActionStream() const;
    EventStream<PlaybackIncidentOutcome> incidentOutcomeStream() const { return m_incidentOutcomes.stream(); }

    static MediaItem mediaItemOf(const PlayerTrack &track);

    // For tests and diagnostics.
    const PreparedSourceLease *currentLease() const { return m_currentLease.get(); }
    bool audioAdmissionOpen() const { return m_admissionOpen; }
    const CrossfadePlaybackCoordinator &decks() const { return *m_decks; }

private:
    struct InFlight {
        std::uint64_t id;
        PreparationCancellation token;
    };
    // Counts work in flight and wakes waiters when it drains.
    struct Drain {
        int count = 0;
        std::vector<Promise<void>> waiters;
        void begin() { ++count; }
        void end();
        Task<> idle();
    };

    bool isStale(std::uint64_t loadGeneration, std::optional<std::uint64_t> recoveryEpoch) const;
    Task<> runTrackedLoad(Task<> work);
    Task<> runLoad(PlayerTrack track, qint64 selectionEpoch, bool bypassCache, std::optional<std::uint64_t> recoveryEpoch);
    Task<std::unique_ptr<PreparedSourceLease>> prepareStandbySource(PlayerTrack track, PreparationCancellation token);
    std::uint64_t addPreparation(PreparationCancellation token);
    void removePreparation(std::uint64_t id);
    void cancelPreparations();
    Promise<void> appendToInstallChain(Future<void> &previous);
    void adoptPromotion(PromotedStandby promotion, const PlayerTrack &track, std::uint64_t loadGeneration);
    void releaseAfterFade(std::unique_ptr<PreparedSourceLease> lease, Future<void> fadeFinished);
    void releaseCompletedLease();
    Task<> disposeLeaseQuietly(std::unique_ptr<PreparedSourceLease> lease);
    void trackCleanup(std::unique_ptr<PreparedSourceLease> lease, std::optional<Future<void>> after = std::nullopt);
    void publishTransport();
    std::exception_ptr explainFailure(std::exception_ptr error, const PreparedSourceLease *lease,
                                      const std::optional<AudioSourceFailure> &sourceFailure) const;
    EngineTrackFailure failureReport(const SelectedDeckFailure &failure) const;
    Task<PlaybackIncidentOutcome> runRecovery(EngineTrackFailure failure, AudioSourceFailure sourceFailure,
                                              const PreparedSourceLease *failedLease);
    void emitIncidentOutcome(const PlaybackIncidentOutcome &outcome);
    Task<AudioEngineReleaseSnapshot> runStopAndRelease();
    Task<> runDispose();
    AudioEngineReleaseSnapshot releaseSnapshot() const;
    void handleRouteFault(const OutputRouteFault &fault);
    // The one release after the output was lost; started on first need.
    SharedTask<AudioEngineReleaseSnapshot> outputFaultRelease();
    Task<AudioEngineReleaseSnapshot> runOutputFaultRelease();
    Task<> awaitCrossfadeQualified();

    ScopedAppLogger m_logger;
    std::unique_ptr<AudioSourcePreparer> m_preparer;
    std::function<Task<>(const QString &)> m_evictCachedTrack;
    std::shared_ptr<DeviceMediaSession> m_mediaSession;
    std::shared_ptr<OutputRouteAdapter> m_routeAdapter;
    QString m_routeCheckSoundPath;
    Scheduler *m_scheduler;
    std::unique_ptr<CrossfadePlaybackCoordinator> m_decks;
    Broadcast<PlaybackIncidentOutcome> m_incidentOutcomes;
    Broadcast<OutputRouteFault> m_routeFaults;

    bool m_liveSelection = false;
    PlaybackIntent m_intent = PlaybackIntent::paused;
    std::uint64_t m_loadGeneration = 0;
    bool m_admissionOpen = true;
    bool m_outputLost = false;
    std::optional<SharedTask<AudioEngineReleaseSnapshot>> m_outputFaultRelease;
    std::optional<SharedTask<AudioEngineReleaseSnapshot>> m_releaseInFlight;
    Future<void> m_installChainEnd = completedFuture();
    std::unique_ptr<PreparedSourceLease> m_currentLease;
    std::optional<PlayerTrack> m_currentTrack;
    qint64 m_selectionEpoch = 0;
    std::uint64_t m_recoveryEpoch = 0;
    // The recoveries of the latest selection that had one, by the failure they answer: a later
    // report of the same failure gets the same outcome. Those of earlier selections are let go
    // once they have ended, or every output lost over the engine's life would keep one.
    struct Recovery {
        qint64 selectionEpoch = 0;
        SharedTask<PlaybackIncidentOutcome> run;
    };
    std::map<QString, Recovery> m_recoveries;
    std::uint64_t m_installedLoadGeneration = 0;
    Drain m_cleanups;
    Drain m_loads;
    std::vector<InFlight> m_preparations;
    std::uint64_t m_nextPreparationId = 0;
    bool m_disposed = false;
    std::optional<SharedTask<void>> m_disposal;
    StreamSubscription m_completionSubscription;
    StreamSubscription m_reportSubscription;
    StreamSubscription m_routeFaultSubscription;
    LifetimeGuard m_life;
};

} // namespace qavi
