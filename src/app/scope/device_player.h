#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"
#include "core/logging/app_logger.h"
#include "features/player/data/audio/event_stream.h"
#include "features/player/domain/audio_quality.h"
#include "features/player/domain/queue_projection_registry.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class AudioEngine;
class AudioOutputMonitor;
class AudioOutputPlatform;
class AudioSourceResolver;
class ApiTransport;
class CacheReconciliationReadiness;
class ChannelPlaybackDatasource;
class CrossfadeController;
class CrossfadeEnabledFlag;
class DeviceMediaSession;
class DeviceRuntimeScope;
struct DeviceScopeRuntimeParts;
class DeviceReportingRunner;
class DownloadRepository;
class DownloadRepositoryImpl;
class DownloadsController;
class MediaActionAvailabilityPublisher;
class NowPlayingController;
class OfflineAvailabilityPort;
class OutputRouteAdapter;
class OutputRouteRecoveryController;
class OutputRouteRecoveryPort;
class PendingPlayheadRestore;
class PersistedSelectionPort;
class PlaybackEngine;
class PlaybackQueueRecorder;
class PlaybackQueueSnapshotStore;
class PlaybackRemoteDatasource;
class PlaybackRepositoryImpl;
class PlaybackResumeStore;
class PlaybackSlotPort;
class PlaybackSessionController;
class PlayerProcessServices;
class PlayerRepositoryImpl;
class PlayReportSink;
class PreferencesStore;
class PrefetchRunwayCoordinator;
class ProcessScope;
class QueueLoudnessFetcherBinding;
class QueuePlaybackIntentSignal;
class QueuePrefetchCoordinator;
class ReplaceableAudioEngine;
class ReportingPlaySink;
class StationPlayAttributionLog;
class SessionControllerSlotPort;
class MonitorAudioOutputPort;
class SharedPrefsTrackGainStore;
class StreamAuthorizationRepository;
class StreamAuthorizationRepositoryImpl;
class TrackCacheManager;
class TrackDownloader;
class TrackFetchPolicy;
class TransferParticipantPort;
class VolumeController;

// The player of one device: the now-playing controller and everything it plays through (the
// engine over two decks, the encrypted cache, the downloader and the download records, the
// prefetchers, the playback slot, the stored queue). Part of the device scope.
//
// The controller, its ports and stores are built at once; the cache loads in the background and
// the rest (downloads, engine, prefetchers) follows it, after which the engine is bound to the
// controller. Until then the controller waits for an engine where it needs one.
class DevicePlayer {
public:
    struct Inputs {
        ProcessScope &process;
        const DeviceRuntimeScope &runtime;
        // Channels, catalog and loudness: the process's general transport for the single player,
        // the device's own in a runtime.
        ApiTransport &rpcTransport;
        // The device's own transport ("Device" credential): playback slots and stream handles.
        ApiTransport &deviceTransport;
        // Where finished plays and download events go (its current instance, when one runs).
        DeviceReportingRunner &reporting;
        // A runtime's shared cache and media-session binding; null for the single player.
        const DeviceScopeRuntimeParts *runtimeParts = nullptr;
    };

    explicit DevicePlayer(Inputs inputs);
    DevicePlayer(const DevicePlayer &) = delete;
    DevicePlayer &operator=(const DevicePlayer &) = delete;
    ~DevicePlayer();

    NowPlayingController &nowPlaying() const { return *m_controller; }
    QueueProjectionConsumerRegistry &queueProjections() const { return *m_projections; }
    QueuePlaybackIntentSignal &intentSignal() const { return *m_intentSignal; }
    VolumeController &volume() const { return *m_volume; }
    AudioOutputMonitor &audioOutput() const { return *m_outputMonitor; }
    // The player's record of a failed host-managed output route (a runtime's host follows it).
    OutputRouteRecoveryController &routeRecovery() const { return *m_routeRecovery; }
    PlaybackSessionController &playbackSession() const { return *m_session; }
    // The playback slot as the controller and the station player ask for it.
    PlaybackSlotPort &slots() const;
    // The channel service as the player loads channels (the schedule caches its contexts).
    ChannelPlaybackDatasource &channelSource() const { return *m_channelSource; }
    // The plays of a station's tracks name the station from this log; null stops it (before the
    // log goes).
    void attributeStationPlays(const StationPlayAttributionLog *log);
    // The stream quality of this device, read from its stored preference at each call.
    AudioQuality streamQuality() const;
    // This device's crossfade switch and the flag its engine follows: the installation's for the
    // single player, a runtime's own (stored under its namespace) for a player of the host.
    CrossfadeController &crossfadeSetting() const;
    const CrossfadeEnabledFlag &crossfadeFlag() const;
    // This device's participant in the host's track transfers (invalidated when a runtime stops).
    const std::shared_ptr<TransferParticipantPort> &transferParticipantPort() const { return m_participant; }
    // The signed stream addresses of this device, as playback asks for them.
    StreamAuthorizationRepository &streamAuthorizations() const;

    // The device's engine: null until built (after the cache has loaded); the same object for the
    // scope's life once built (a new audio output replaces the engine inside it).
    PlaybackEngine *audioEngine() const;
    // The route adapter of the current engine: a runtime's device route; null for the single
    // player, before the engine is built and while no engine is current.
    std::shared_ptr<OutputRouteAdapter> currentRouteAdapter() const;
    // Completes once the engine is built, or fails with the reason it could not be.
    Future<void> engineReady() const { return m_engineReady.future(); }
    // Null until the cache has loaded.
    const std::shared_ptr<TrackCacheManager> &cache() const { return m_cache; }
    const std::shared_ptr<DownloadRepositoryImpl> &downloads() const { return m_downloads; }
    // Lengths learned while decoding go through the device's downloads list from now on, so that
    // the list shows them at once (null: straight to the download repository again). The owner
    // detaches it before it goes.
    void recordDecodedDurationsThrough(DownloadsController *list) { m_durationList = list; }
    DownloadsController *decodedDurationList() const { return m_durationList; }
    const std::shared_ptr<TrackDownloader> &downloader() const { return m_downloader; }
    const std::shared_ptr<CacheReconciliationReadiness> &reconciliationReadiness() const { return m_readiness; }
    const std::shared_ptr<QueuePrefetchCoordinator> &queuePrefetch() const { return m_queuePrefetch; }
    const std::shared_ptr<PrefetchRunwayCoordinator> &prefetchRunway() const { return m_runway; }

    // Stops the player in order: the controller first (a play in progress is reported, timers and
    // engine work end), then the prefetchers, the engine, the downloads, the playback slot and
    // last the cache. Called once.
    Task<> shutdown();

private:
    Task<> buildFromCache();
    // A paused engine whose decks set their sources through `routeAdapter` (none: the single
    // player's decks play on the process's output).
    Task<std::unique_ptr<AudioEngine>> buildEngine(std::shared_ptr<OutputRouteAdapter> routeAdapter);
    void followCrossfadeFlag();
    void bindPrefetchers();
    void followEngine();
    std::shared_ptr<DeviceMediaSession> mediaSession() const;

    ProcessScope &m_process;
    const DeviceRuntimeScope &m_runtime;
    DeviceReportingRunner &m_reporting;
    PlayerProcessServices &m_shared;
    const DeviceScopeRuntimeParts *m_parts;
    ScopedAppLogger m_logger;

    // The service: channels, slots, stream handles, loudness.
    std::unique_ptr<PlaybackRemoteDatasource> m_remote;
    std::unique_ptr<PlaybackRepositoryImpl> m_playbackRepository;
    std::unique_ptr<ChannelPlaybackDatasource> m_channelSource;
    std::unique_ptr<PlayerRepositoryImpl> m_playerRepository;
    std::unique_ptr<SharedPrefsTrackGainStore> m_gains;
    std::unique_ptr<StreamAuthorizationRepositoryImpl> m_authorizations;
    std::unique_ptr<TrackFetchPolicy> m_fetchPolicy;
    // Shared with the transfers and sources this device starts.
    std::shared_ptr<TransferParticipantPort> m_participant;

    // The queue and the intent that the engine and the prefetchers follow.
    std::unique_ptr<QueueProjectionConsumerRegistry> m_projections;
    std::unique_ptr<QueuePlaybackIntentSignal> m_intentSignal;
    std::unique_ptr<QueueLoudnessFetcherBinding> m_loudness;

    // Output, slot, volume and what is stored of the selection.
    std::unique_ptr<AudioOutputPlatform> m_outputPlatform;
    std::unique_ptr<AudioOutputMonitor> m_outputMonitor;
    std::unique_ptr<OutputRouteRecoveryController> m_routeRecovery;
    std::unique_ptr<OutputRouteRecoveryPort> m_routeRecoveryPort;
    std::unique_ptr<MonitorAudioOutputPort> m_outputPort;
    std::unique_ptr<PlaybackSessionController> m_session;
    std::unique_ptr<SessionControllerSlotPort> m_slotPort;
    std::unique_ptr<VolumeController> m_volume;
    std::unique_ptr<PlaybackQueueSnapshotStore> m_queueStore;
    std::unique_ptr<PlaybackQueueRecorder> m_recorder;
    std::unique_ptr<PlaybackResumeStore> m_resumeStore;
    std::unique_ptr<PendingPlayheadRestore> m_playheadRestore;
    std::unique_ptr<PersistedSelectionPort> m_stored;
    // A runtime's own crossfade switch and engine flag; null for the single player.
    std::unique_ptr<CrossfadeController> m_ownCrossfade;
    std::unique_ptr<CrossfadeEnabledFlag> m_ownCrossfadeFlag;

    // Built once the cache has loaded. Each is shared with the work it has in flight.
    std::shared_ptr<TrackCacheManager> m_cache;
    // False when the cache is the host's, which outlives this player.
    bool m_ownsCache = true;
    std::shared_ptr<TrackDownloader> m_downloader;
    std::shared_ptr<DownloadRepositoryImpl> m_downloads;
    // The same repository as the decoded-duration recorder reads it (empty until built).
    std::shared_ptr<DownloadRepository> m_durationRecords;
    // The downloads list that lengths learned while decoding go through, once attached.
    DownloadsController *m_durationList = nullptr;
    std::shared_ptr<CacheReconciliationReadiness> m_readiness;
    std::unique_ptr<OfflineAvailabilityPort> m_offline;
    std::unique_ptr<ReportingPlaySink> m_playReports;
    std::unique_ptr<ReplaceableAudioEngine> m_engine;
    std::shared_ptr<QueuePrefetchCoordinator> m_queuePrefetch;
    std::shared_ptr<PrefetchRunwayCoordinator> m_runway;
    std::vector<QueueProjectionSubscription> m_projectionSubscriptions;
    std::vector<std::function<void()>> m_intentListeners;
    StreamSubscription m_snapshotSubscription;
    // The engine's route faults, handed to the controller (a routed runtime's only).
    StreamSubscription m_routeFaultSubscription;
    Promise<void> m_engineReady;

    std::unique_ptr<NowPlayingController> m_controller;
    std::unique_ptr<MediaActionAvailabilityPublisher> m_mediaControls;
    bool m_shutDown = false;
    // Scopes the signal connections of the player: gone first, at shutdown or destruction.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    // Lets the background build see that the player is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
