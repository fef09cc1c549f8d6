#pragma once

#include "core/async/cancellation.h"
#include "core/async/promise.h"
#include "core/async/scheduler.h"
#include "core/async/serial_chain.h"
#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/data/audio/playback_engine.h"
#include "features/player/data/session/now_playing_ports.h"
#include "features/player/data/session/output_retry_policy.h"
#include "features/player/domain/now_playing.h"
#include "features/player/domain/playback_context.h"
#include "features/player/domain/player_audio_maintenance.h"
#include "features/player/domain/support_playback_command.h"
#include "features/player/domain/queue_playback_intent_signal.h"
#include "features/player/domain/queue_projection_registry.h"

#include <QSet>

#include <functional>

#include <memory>
#include <optional>
#include <random>

namespace qavi {

class PlaybackQueueRecorder;
class PlaybackResumeStore;
class PendingPlayheadRestore;
class PlayerRepository;
class VolumeController;

// A playhead that stopped moving while playback was wanted.
class PlaybackStalled : public std::logic_error {
public:
    explicit PlaybackStalled(const QString &trackId)
        : std::logic_error(QStringLiteral("playback stalled on %1").arg(trackId).toStdString())
    {
    }
};

// Everything the controller borrows; all of it outlives the controller. Optional parts may be
// absent (null): the controller then skips what they serve.
struct NowPlayingDependencies {
    const Clock *clock = nullptr;
    Scheduler *scheduler = nullptr;
    QueueProjectionConsumerRegistry *projections = nullptr;
    PlaybackSlotPort *slots = nullptr;
    AudioOutputPort *output = nullptr;
    OutputRouteRecoveryPort *routeRecovery = nullptr;
    OfflineAvailabilityPort *offline = nullptr;
    PlayReportSink *playReports = nullptr;
    PlaybackQueueRecorder *recorder = nullptr;
    PlaybackResumeStore *resumeStore = nullptr;
    PendingPlayheadRestore *playheadRestore = nullptr;
    QueuePlaybackIntentSignal *intentSignal = nullptr;
    PlayerRepository *repository = nullptr;
    StoredSelectionPort *stored = nullptr;
    VolumeController *volume = nullptr;
    // Keeps a length learned while decoding with the downloaded track; may fail.
    std::function<Task<>(QString trackId, Duration duration)> recordDecodedDuration;
    // Base delay of load retries.
    Duration retryDelay = std::chrono::seconds(15);
    // How long a start of a cached track waits for the slot answer before it starts anyway.
    Duration cachedStartSlotGrace = std::chrono::milliseconds(1500);
    // How long a load waits for an engine to be bound.
    Duration engineWait = std::chrono::seconds(30);
    // How long the first selection waits for each answer of the service.
    Duration contextWait = std::chrono::seconds(30);
};

// The one object of a device that owns what the player plays: the selection, its queue and play
// order, the intent, and the engine work that follows from them. All work runs on the event loop;
// every continuation after a wait re-checks the counter that guards it (the selection epoch for
// engine work, the intent generation for intent changes, the recovery token for source recovery)
// and drops its result when another request moved on meanwhile.
class NowPlayingController final : public PlayerAudioMaintenancePort {
public:
    static constexpr qint64 kPlayReportThresholdMs = 15000;
    static constexpr Duration kStallProbeInterval = std::chrono::seconds(15);
    static constexpr Duration kPendingLoadFreshFor = std::chrono::seconds(30);
    // A track parked for want of an output is loaded anyway once the output's state could not be
    // told for this long: the load itself then tells whether an output takes the audio.
    static constexpr Duration kUnknownOutputTryAfter = std::chrono::seconds(30);

    NowPlayingController(NowPlayingDependencies dependencies, ScopedAppLogger logger);
    NowPlayingController(const NowPlayingController &) = delete;
    NowPlayingController &operator=(const NowPlayingController &) = delete;
    ~NowPlayingController() override;

    // The published state: none until the first selection.
    const ValueNotifier<std::optional<NowPlaying>> &state() const { return m_state; }
    const std::optional<NowPlaying> &settled() const { return m_state.value(); }
    const ValueNotifier<PlayerQueueView> &queueView() const { return m_queueView; }
    const ValueNotifier<std::optional<PlaybackImpairment>> &impairment() const { return m_impairment; }
    const ValueNotifier<PlaybackSourceAttribution> &sourceAttribution() const { return m_attribution; }
    const PlayerPlaybackOptions &options() const { return m_options; }
    EventStream<PlayerTransitionEvent> transitionEvents() const { return m_transitions.stream(); }
    const QString &currentChannelId() const { return m_channelId; }
    qint64 selectionEpoch() const { return m_selectionEpoch; }
    const QList<PlayerTrack> &playOrder() const { return m_playOrder; }
    bool isDisposed() const { return m_disposed; }

    // Binds the device's engine (none: no engine yet); called on every new engine value.
    void bindEngine(PlaybackEngine *engine);
    void setDeviceLabel(const QString &label);
    // Stops all work for good: reports a play in progress, cancels timers and subscriptions.
    void dispose();

    // The first selection after a start: from the saved queue, the last channel or the service's
    // active channel; published paused at the saved position. A failure of the service is retried
    // after 15, 30, 45, then every 60 s while no selection exists.
    Task<> build();
    Task<> reloadSelection();
    // The build's failure while no selection exists.
    const std::exception_ptr &buildError() const { return m_buildError; }
    // Completes once the first selection is published or the first build ended without one.
    Future<void> firstSelection() const { return m_firstValue->future(); }
    // Stops playback, drains the audio, forgets the selection and clears what was saved of it;
    // concurrent callers share one release. A failed drain is passed on after the clearing.
    Task<> releasePairingSelection();

    // Whole-cache maintenance.
    Task<PlayerAudioMaintenanceSnapshot> closeAndDrainForAudioClear() override;
    void reopenAdmissionAfterAudioClear() override;
    bool admissionOpen() const { return m_admissionOpen; }

    // Support commands run one after another and always answer an outcome.
    Task<SupportPlaybackApplicationOutcome> applySupportPlaybackCommand(SupportPlaybackCommand command);
    // Completes once every support command queued so far has ended.
    Task<> whenSupportIdle() const { return m_supportChain.whenIdle(); }

    // Play requests.
    Task<> playContext(PlaybackContext context, int startIndex = 0);
    Task<> applyResolvedChannel(PlaybackContext context, bool reseat = false,
                                std::optional<PlaybackSlotAdmission> slotAdmission = std::nullopt,
                                PlaybackIntent startIntent = PlaybackIntent::playing);
    // Fetches and adopts a channel by id (remote commands, the schedule); failures are logged.
    Task<> applyRemoteChannel(QString channelId);
    Task<bool> applyContext(PlaybackContext context, std::optional<PlaybackSlotAdmission> slotAdmission = std::nullopt,
                            PlaybackIntent startIntent = PlaybackIntent::playing);

    // Transport controls.
    void pause();
    void resume();
    void togglePlay();
    void ensurePlaying();
    // Waits for the first selection and for an engine, then makes sure playback runs; false when
    // the controller was disposed, no engine came within the engine wait, or `abandoned` was
    // cancelled meanwhile. A pause, a play or a new selection while it waits is what was asked
    // last: the start then gives way to it and answers whether the player plays.
    Task<bool> startWhenEngineReady(CancellationToken abandoned = {});
    void seek(Duration position);
    void setVolume(int percent);

    // Queue navigation.
    void next();
    void previous();
    void jumpToTrack(const QString &trackId);
    void toggleShuffle();
    void setShuffle(bool enabled);
    void toggleLoopMode();
    void setLoopAll(bool loopAll);

    void markManualChannelSource();
    void markScheduleChannelSource(const QString &channelId, const QString &entryKey);

    // Signals from outside the engine.
    void onConnectivityRestored();
    // An output is there again (from "unavailable"), or the sound server is back (from "unknown"):
    // a track parked for want of an output is loaded, at once when that is news, else when its
    // back-off is due. A server's return is news whatever outputs did before it.
    void onAudioOutputChanged(AudioOutputStatus previous, AudioOutputStatus current);
    // The outputs changed, or the sound server came back or answers again after a stall: a track
    // that waits for the output is loaded again a second after the last load at least, in place of
    // the load its back-off has due. A report that follows the last of its kind within the delay
    // of the back-off's step says nothing new (outputs that flap, a starved sound server).
    void onAudioOutputsChanged();
    void onOutputRouteFault();
    // The device's engine plays on a new route (the host moved it to another output): a fault of
    // the old route no longer holds the player back.
    void onOutputRouteRestored();

    // Successors of `currentId` in `order`: the tail, then the wrap (the tracks before it, or the
    // next loop's order when shuffled), each id once and never the current one.
    static QList<PlayerTrack> deriveSuccessors(const QList<PlayerTrack> &order, const std::optional<QString> &currentId,
                                               bool loopAll, bool shuffle, const QList<PlayerTrack> &nextLoopOrder);

    // Test and support hooks.
    bool loadRetryPending() const { return m_loadRetryTimer.isActive(); }
    bool stallWatchdogRunning() const { return m_stallTimer.isActive(); }
    const std::optional<QString> &loadedTrackId() const { return m_loadedTrackId; }

private:
    // The current track failed: nothing is loaded, playback is paused and shown as failed, and a
    // recovery is armed when playback was wanted.
    void parkFailedTrack(const PlayerTrack &track, std::exception_ptr error, bool armRetry);
    struct ActivePlay {
        QString trackId;
        QString channelId;
        QString sessionId;
        UtcTime startedAt;
        qint64 epoch = 0;
        qint64 listenedMs = 0;
        bool reported = false;
        // Where the listened time is counted from: the last position seen (or the seek target).
        qint64 baselineMs = 0;
        MonotonicTime baselineAt;
    };
    struct PendingLoad {
        qint64 epoch = 0;
        std::optional<QString> trackId;
        std::optional<MonotonicTime> startedAt;
    };
    struct LateDenial {
        qint64 epoch = 0;
        PlaybackSlotAdmission denial;
    };
    using Life = std::weak_ptr<int>;

    // Publishing and intent.
    template<typename Transform>
    void update(Transform transform);
    void publishSelection(NowPlaying value);
    // Sets the intent; unless it is a failure's rollback, it is also the player's wish to play.
    void setIntent(PlaybackIntent intent, bool failureRollback = false);
    void recordIntent(PlaybackIntent intent);
    // The wish to play as staff, the schedule, the service or support set it, for the host that
    // brings a player with a lost route back.
    void reportPlayWish(bool wanted);
    void halt();

    // The load pipeline.
    Task<bool> load(PlayerTrack track, bool acquireSlot = true,
                    std::optional<PlaybackSlotAdmission> slotAdmission = std::nullopt);
    Task<bool> loadSteps(PlayerTrack track, bool acquireSlot, std::optional<PlaybackSlotAdmission> slotAdmission,
                         qint64 epoch, Life life);
    Task<> waitForEngine();
    Task<bool> admitStart(PlayerTrack track, qint64 epoch, bool offlineAvailable);
    bool admitSlotStart(const PlayerTrack &track, const PlaybackSlotAdmission &admission, qint64 epoch);
    Task<> enforceLateAdmission(PlayerTrack track, Future<PlaybackSlotAdmission> request, qint64 epoch);
    Task<bool> admitAdoptedStart(PlayerTrack track, qint64 epoch);
    bool isCachedSelection(const PlayerTrack &track) const;
    Task<bool> offlineAvailable(QString trackId, bool allowLeaseRecovery = true);
    Task<> refreshOfflineBadge(QString trackId, qint64 epoch);
    void startActivePlay(const QString &trackId, qint64 epoch);
    void recordPlay(bool completed = false);
    void saveResumePoint(const QString &trackId);

    // Engine reports.
    void onPosition(Duration position);
    void onDecodedDuration(const std::optional<Duration> &duration);
    void onEngineSnapshot(const EnginePlaybackSnapshot &snapshot);
    void onEngineCompletion(const EngineTrackCompletion &completion);
    void onEngineFailure(const EngineTrackFailure &failure);
    void onMediaAction(PlayerMediaAction action);
    void cancelEngineSubscriptions();

    // Queue and navigation.
    void setQueueSource(const QList<PlayerTrack> &tracks, const QString &currentId);
    QList<PlayerTrack> shuffleForEnable(const std::optional<QString> &currentId);
    QList<PlayerTrack> shuffleForNextLoop(const QString &trackId);
    void syncQueueView(const std::optional<QString> &currentId, bool publishProjection = true);
    void publishProjection(const std::optional<QString> &currentId);
    void move(int delta, PlayerTransitionCause cause, bool fromCompletion = false);
    Task<std::optional<bool>> moveAndWait(int delta, PlayerTransitionCause cause, bool fromCompletion);
    void selectTrack(PlayerTrack track, PlayerTransitionCause cause);
    Task<bool> selectTrackAndWait(PlayerTrack track, PlayerTransitionCause cause);
    Task<bool> selectThroughCrossfade(PlayerTrack track, std::optional<QString> previousId);
    void commitCrossfadedSelection(const PlayerTrack &track, qint64 epoch, const QString &outgoingId, bool completed);
    void adoptWrappedOrder(const QString &outgoingId);
    Task<> commitTransition(CrossfadeTransitionDue due);
    void onCompletion();
    void emitTransition(PlayerTransitionCause cause, const QString &to, const QString &from);
    std::optional<PlayerTrack> trackById(const QList<PlayerTrack> &tracks, const QString &id) const;

    // Failures, retries, stalls and recovery.
    void recordSourceImpairment(const PlayerTrack &track, std::exception_ptr error);
    void recordOutputImpairment(const QString &trackId, AudioOutputImpairmentReason reason);
    void clearImpairment();
    void failPlayback(const PlayerTrack &track, std::exception_ptr error, bool armRetry = true);
    Task<> armRecovery(PlayerTrack track, std::exception_ptr error);
    void armLoadRetry(const PlayerTrack &track, std::exception_ptr error);
    // The output refused the track's audio: nothing against the track. It is loaded again when its
    // back-off is due, or sooner for news of the output.
    void waitForOutput(const PlayerTrack &track);
    // The delay within which a report of the output says nothing new: the output back-off's step,
    // or the delay of a retry for the track's own failure.
    Duration reportWindow() const;
    // The output changed or came back: the count of the track's own failures starts again, once in
    // each run of retries.
    void restartTrackFailuresOnce();
    // News of the output (`report`): the retry that waits is loaded as soon as the news allows, in
    // place of the load its back-off has due.
    void loadSoonerForNews(const PlayerTrack &track, OutputRetryPolicy::Report report);
    // Loads a track that waited for the output now, or after `wait`.
    void loadForOutput(const PlayerTrack &track, Duration wait);
    // While a track is parked and the output's state cannot be told, asks again at growing delays,
    // and tries the track once that has lasted kUnknownOutputTryAfter.
    void followUnknownOutput();
    void onUnknownOutputDue();
    void stopUnknownOutput();
    void retryLoad(const PlayerTrack &track);
    void parkOnAudioOutput(const PlayerTrack &track);
    bool deferToOutputRecovery(const QString &label, bool wantsPlayback = true);
    Task<> recoverSource(PlaybackEngine *engine, EngineTrackFailure failure, PlayerTrack track, qint64 token);
    // Gives the track up for its selection: pauses on the failure without a retry and moves on when
    // the order holds another track. A source already given up changes nothing.
    // `again`: it failed once more after the engine recovered it in this selection.
    void abandonDeadSource(const PlayerTrack &track, const AudioSourceFailure &source, std::exception_ptr error,
                           bool again = false);
    bool invalidateSourceRecovery();
    bool clearRecoveryMarker(qint64 token);
    void syncStallWatchdog();
    void stopStallWatchdog();
    void probeStall();

    // Transport helpers.
    void startSelected(const NowPlaying &state);
    bool pendingLoadFresh(const QString &trackId) const;
    Task<bool> resumeLoaded(PlayerTrack track);
    void buildSelection(const PlaybackContext &context, const PlayerTrack &track, PlaybackIntent intent);

    // The first selection and release.
    Task<NowPlaying> loadInitialSelection(qint64 buildGeneration);
    Task<> runInitialSelection(qint64 buildGeneration);
    Task<PlaybackContext> initialContext(std::optional<ResumePoint> point, std::optional<PlaybackQueueSnapshot> snapshot);
    Task<PlaybackContext> serverInitialContext(std::optional<ResumePoint> point);
    Task<PlaybackContext> loadContextWithin(std::optional<QString> channelId);
    NowPlaying publishedSelection() const;
    void scheduleBuildRetry(qint64 buildGeneration);
    void resetBuildRetry(qint64 buildGeneration);
    Task<> runRelease(std::shared_ptr<Promise<void>> done, qint64 id);
    void clearSelection();

    // Maintenance and support.
    void quiescePlayback();
    Task<> runDrain(std::shared_ptr<Promise<PlayerAudioMaintenanceSnapshot>> done, qint64 id);
    Task<SupportPlaybackApplicationOutcome> supportCommandNow(SupportPlaybackCommand command);
    Task<SupportPlaybackApplicationOutcome> setChannelForSupport(QString channelId);
    Task<SupportPlaybackApplicationOutcome> setVolumeForSupport(int percent);
    Task<SupportPlaybackApplicationOutcome> skipForSupport();
    Task<SupportPlaybackApplicationOutcome> pauseForSupport();
    Task<SupportPlaybackApplicationOutcome> playForSupport();

    NowPlayingDependencies m_deps;
    ScopedAppLogger m_logger;
    // Expires with the controller, so that work resuming after it reads nothing of it.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);

    ValueNotifier<std::optional<NowPlaying>> m_state;
    ValueNotifier<PlayerQueueView> m_queueView;
    ValueNotifier<std::optional<PlaybackImpairment>> m_impairment;
    ValueNotifier<PlaybackSourceAttribution> m_attribution;
    PlayerPlaybackOptions m_options;
    Broadcast<PlayerTransitionEvent> m_transitions;

    PlaybackEngine *m_engine = nullptr;
    std::shared_ptr<Promise<void>> m_engineBound = std::make_shared<Promise<void>>();
    StreamSubscription m_positionSub, m_durationSub, m_snapshotSub, m_completionSub, m_failureSub, m_mediaSub,
        m_transitionSub;

    QSet<QString> m_deadTrackKeys;
    // The source whose failure the engine recovered, with its selection. A track recovers at most
    // once per selection: a source that keeps failing would otherwise restart it for ever.
    struct RecoveredSource {
        qint64 selectionEpoch = 0;
        QString trackId;
        qint64 sourceGeneration = 0;
    };
    std::optional<RecoveredSource> m_recoveredSource;
    std::optional<qint64> m_currentSourceGeneration;
    std::optional<qint64> m_recoveringSourceGeneration;
    std::optional<qint64> m_recoveryMarkerToken;
    bool m_sourceStale = false;
    qint64 m_recoveryToken = 0;
    qint64 m_transitionSequence = 0;
    std::optional<ActivePlay> m_activePlay;
    QString m_channelId;
    bool m_live = false;
    QList<PlayerTrack> m_queueTracks;
    QList<PlayerTrack> m_playOrder;
    std::mt19937_64 m_random{std::random_device{}()};
    qint64 m_projectionGeneration = 0;
    std::optional<QString> m_projectionTrackId;
    std::optional<QList<PlayerTrack>> m_nextLoopOrder;
    std::optional<QString> m_loadedTrackId;
    PlaybackIntent m_intent = PlaybackIntent::paused;
    qint64 m_selectionEpoch = 0;
    bool m_admissionOpen = true;
    bool m_outputRouteLost = false;
    qint64 m_intentGeneration = 0;
    PendingLoad m_pendingLoad;
    qint64 m_selectionPublishCount = 0;
    QString m_deviceLabel;
    Scheduler::Timer m_loadRetryTimer;
    bool m_retryCauseRetryable = false;
    int m_loadRetryAttempts = 0;
    std::optional<QString> m_loadRetryTrackId;
    // Whether the armed retry follows a playhead that stood still, or a deck that did not start in
    // time: the output not taking audio (a stalled sound server) is the likeliest cause, so a change
    // of the output loads it at once.
    bool m_loadRetryAfterStall = false;
    // The back-off of the track that waits for the output, and the reports of the output it heard.
    OutputRetryPolicy m_outputRetry;
    // Whether a change or return of the output already started the count of the track's own
    // failures (m_loadRetryAttempts) again in this run of retries.
    bool m_loadRetryRestarted = false;
    // A parked track while the output's state cannot be told: since when, and the next delay.
    Scheduler::Timer m_unknownOutputTimer;
    std::optional<MonotonicTime> m_unknownOutputSince;
    Duration m_unknownOutputDelay = OutputRetryPolicy::kFirstDelay;
    std::function<void()> m_unwatchOutputs;
    // The sound server answers again but has no output yet (a restarted server whose outputs are
    // made after it starts): the first output it shows is its return.
    bool m_serverBackWithoutOutput = false;
    std::optional<PlayerTrack> m_parkedTrack;
    Scheduler::Timer m_stallTimer;
    std::optional<qint64> m_stallProbePosition;
    int m_stallProbeRepeats = 0;
    // A report of the output already explained the playhead standing still: it does so once per
    // stall, until the playhead moves again.
    bool m_stallExplained = false;
    bool m_disposed = false;
    std::optional<LateDenial> m_lateDenial;
    qint64 m_buildGeneration = 0;
    Scheduler::Timer m_buildRetryTimer;
    int m_buildRetryAttempts = 0;
    std::exception_ptr m_buildError;
    std::optional<Future<void>> m_releaseInFlight;
    qint64 m_releaseId = 0;
    std::optional<Future<PlayerAudioMaintenanceSnapshot>> m_audioClearInFlight;
    qint64 m_drainId = 0;
    SerialChain m_supportChain;
    // Completed by the first published value or the first build's end.
    std::shared_ptr<Promise<void>> m_firstValue = std::make_shared<Promise<void>>();
};

} // namespace qavi
