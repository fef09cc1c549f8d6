/*
 * Builds one device's player in two stages and takes it down again. The constructor wires the
 * remote, storage, output and queue objects into the now-playing controller without waiting; the
 * buildFromCache coroutine then obtains the cache, creates the downloader, download records,
 * engine and prefetchers on top of it, and binds the engine to the controller. Queue changes
 * travel through one projection registry that the loudness fetcher, the engine and the prefetchers
 * share. A missing storage namespace selects the single player's settings and identity, while the
 * runtime parts, when present, supply a host's cache, route and media session. Shutdown stops
 * consumers before what they consume, and sets a flag that an unfinished build checks when it
 * resumes.
 */
#include "app/scope/device_player.h"

#include "app/scope/device_player_ports.h"
#include "app/scope/device_reporting_runner.h"
#include "app/scope/device_scope_runtime_parts.h"
#include "app/scope/player_process_services.h"
#include "app/scope/process_scope.h"
#include "app/scope/process_settings.h"
#include "core/async/errors.h"
#include "core/async/spawn.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/connectivity_restored_epoch.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/preferences_store.h"
#include "features/downloads/data/download_event_reporter.h"
#include "features/downloads/data/download_registry.h"
#include "features/downloads/data/download_repository.h"
#include "features/downloads/domain/cache_reconciliation_readiness.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/health/data/decoder_smoke_adapter.h"
#include "features/player/data/audio/audio_engine.h"
#include "features/player/data/audio/audio_source_resolver.h"
#include "features/player/data/audio/crossfade_enabled_flag.h"
#include "features/player/data/audio/downloading_audio_source.h"
#include "features/player/data/audio/gst_audio_player.h"
#include "features/player/data/audio/player_deck.h"
#include "features/player/data/audio/replaceable_audio_engine.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/cache/track_cache_manager_provider.h"
#include "features/player/data/downloads/prefetch_bindings.h"
#include "features/player/data/downloads/prefetch_ports.h"
#include "features/player/data/downloads/prefetch_runway_coordinator.h"
#include "features/player/data/downloads/queue_prefetch_coordinator.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/data/downloads/track_fetch_policy.h"
#include "features/player/data/loudness/queue_loudness_fetcher.h"
#include "features/player/data/loudness/shared_prefs_track_gain_store.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/output/audio_output_platform.h"
#include "features/player/data/persistence/playback_queue_recorder.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/player/data/remote/channel_playback_datasource.h"
#include "features/player/data/remote/playback_remote_datasource.h"
#include "features/player/data/remote/playback_repository.h"
#include "features/player/data/remote/stream_authorization_repository_impl.h"
#include "features/player/data/session/media_action_availability.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/now_playing_ports.h"
#include "features/player/data/session/playback_session_controller.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/player/domain/cache_policy.h"
#include "features/player/domain/queue_playback_intent_signal.h"
#include "features/reporting/data/device_reporting.h"
#include "features/reporting/data/reporting_service.h"
#include "features/settings/data/playback_settings.h"

#include <random>

namespace qavi {

namespace {

const QString kPlayerTag = QStringLiteral("player");

// Reads the preference afresh on each call, so callers that keep a lambda around this see a
// changed setting the next time they ask. A missing value is passed on as an empty string, which
// leaves the choice of quality to audioQualityFromStorage.
AudioQuality storedQuality(const PreferencesStore &preferences, const QString &baseKey,
                           const std::optional<QString> &storageNamespace)
{
    const auto stored = preferences.string(deviceScopedPreferenceKey(baseKey, storageNamespace));
    return audioQualityFromStorage(stored.value_or(QString()));
}

// The reporting service as download events need it: the instance running when asked.
class RunnerDownloadEventQueue final : public DownloadEventQueue {
public:
    // The shared pointer keeps this service instance alive for as long as the queue exists, even
    // if the runner has moved on to another one.
    explicit RunnerDownloadEventQueue(std::shared_ptr<ReportingService> service) : m_service(std::move(service)) {}
    Task<> enqueueDownload(QString trackId, bool downloaded, qint64 bytes) override
    {
        co_await m_service->enqueueDownload(std::move(trackId), downloaded, bytes);
    }

private:
    std::shared_ptr<ReportingService> m_service;
};

} // namespace

// Each object is created after the ones it takes by reference or raw pointer, so moving a line up
// can dereference an empty unique_ptr.
DevicePlayer::DevicePlayer(Inputs inputs)
    : m_process(inputs.process), m_runtime(inputs.runtime), m_reporting(inputs.reporting),
      m_shared(inputs.process.player()), m_parts(inputs.runtimeParts), m_logger(inputs.runtime.logger())
{
    ProcessScope &process = m_process;
    const auto &storageNamespace = m_runtime.storageNamespace();

    m_remote = std::make_unique<PlaybackRemoteDatasource>(inputs.rpcTransport, inputs.deviceTransport);
    m_playbackRepository = std::make_unique<PlaybackRepositoryImpl>(*m_remote);
    m_channelSource = std::make_unique<ChannelPlaybackDatasource>(inputs.rpcTransport);
    m_playerRepository = std::make_unique<PlayerRepositoryImpl>(*m_channelSource);
    m_gains = std::make_unique<SharedPrefsTrackGainStore>(m_shared.trackGainPreferences(), m_logger);
    SharedPrefsTrackGainStore *gains = m_gains.get();
    PairedDeviceController *paired = &process.pairedDevices();
    // A runtime has a storage namespace and the single player has none; the identity choices below
    // all rest on this.
    const bool singleDevice = !storageNamespace;
    // Gains that reach this callback are recorded in the same store that the engine reads through
    // gainDbFor, so a gain learned with an authorization is there when the track plays.
    m_authorizations = std::make_unique<StreamAuthorizationRepositoryImpl>(
        *m_playbackRepository, *m_remote, process.scheduler(), m_logger,
        [gains](QString trackId, TrackGainEntry entry) { return gains->record(std::move(trackId), std::move(entry)); },
        [this, paired, singleDevice]() -> std::optional<QString> {
            // The device id is resolved at each call. A runtime answers from its own identity; the
            // single player asks for the currently paired device and gives nullopt while none is
            // paired.
            if (!singleDevice)
                return m_runtime.identity().deviceId;
            const auto device = paired->current();
            return device ? std::optional<QString>(device->deviceId) : std::nullopt;
        });
    m_fetchPolicy = std::make_unique<TrackFetchPolicy>(m_shared.audioHttp(), *m_authorizations, process.scheduler(),
                                                       process.clock());
    // The single player has no runtime identity to take part in transfers with, so it uses fixed
    // names and generation 1: host "local", device "legacy-singleton". A runtime passes its own
    // host, device and generation instead.
    const QString deviceId = singleDevice ? QStringLiteral("legacy-singleton") : m_runtime.identity().deviceId;
    const QString hostId = singleDevice ? QStringLiteral("local") : m_runtime.identity().hostId;
    const qint64 runtimeGeneration = singleDevice ? 1 : m_runtime.identity().runtimeGeneration;
    m_participant =
        std::make_shared<TransferParticipantPort>(TransferParticipant(hostId, deviceId, runtimeGeneration, 1));

    // The registry must exist before the loudness binding, which takes it by reference here; the
    // engine and the prefetchers join the same registry once the cache has loaded.
    m_projections = std::make_unique<QueueProjectionConsumerRegistry>(m_logger);
    m_intentSignal = std::make_unique<QueuePlaybackIntentSignal>();
    m_loudness = std::make_unique<QueueLoudnessFetcherBinding>(
        *m_projections, *m_gains, catalogLoudnessFetch(inputs.rpcTransport), process.scheduler(), m_logger);

    m_outputPlatform = std::make_unique<MethodChannelAudioOutputPlatform>(process.channels());
    m_outputMonitor = std::make_unique<AudioOutputMonitor>(*m_outputPlatform, process.scheduler());
    m_routeRecovery = std::make_unique<OutputRouteRecoveryController>();
    m_routeRecoveryPort = std::make_unique<RouteRecoveryControllerPort>(*m_routeRecovery);
    m_outputPort = std::make_unique<MonitorAudioOutputPort>(*m_outputMonitor, m_outputPlatform.get());
    m_session = std::make_unique<PlaybackSessionController>(*m_playbackRepository, process.scheduler(), m_logger);
    m_slotPort = std::make_unique<SessionControllerSlotPort>(*m_session);
    // Volume, saved queue and resume position are all given the namespace, because the players
    // share one preferences store and must keep their entries apart.
    m_volume = std::make_unique<VolumeController>(process.preferences(), storageNamespace, m_logger);
    m_queueStore = std::make_unique<PlaybackQueueSnapshotStore>(process.preferences(), m_logger, storageNamespace);
    m_recorder = std::make_unique<PlaybackQueueRecorder>(*m_queueStore);
    m_resumeStore = std::make_unique<PlaybackResumeStore>(process.preferences(), m_logger, storageNamespace);
    m_playheadRestore = std::make_unique<PendingPlayheadRestore>();
    m_stored = std::make_unique<PersistedSelectionPort>(*m_resumeStore, *m_queueStore, *m_recorder);
    // Both objects are created together or not at all. crossfadeSetting() and crossfadeFlag() each
    // test their own pointer, so creating only one would leave the switch and the engine following
    // different settings.
    if (storageNamespace) {
        m_ownCrossfade = std::make_unique<CrossfadeController>(process.preferences(), storageNamespace);
        m_ownCrossfadeFlag = std::make_unique<CrossfadeEnabledFlag>();
        m_ownCrossfadeFlag->follow(m_ownCrossfade->enabled());
    }
    // The lambda holds a raw pointer to m_authorizations. That member is declared before
    // m_offline, so it is destroyed after it.
    m_offline = std::make_unique<CacheOfflineAvailability>(
        m_cache, m_shared.vault(),
        [authorizations = m_authorizations.get()](QStringList trackIds) {
            return authorizations->lease(std::move(trackIds));
        },
        m_logger);
    m_playReports = std::make_unique<ReportingPlaySink>(m_reporting, m_logger);

    // The dependencies are raw pointers to members of this class. The header declares m_controller
    // after all of them, so it is destroyed first; keep that order when adding a member.
    NowPlayingDependencies deps;
    deps.clock = &process.clock();
    deps.scheduler = &process.scheduler();
    deps.projections = m_projections.get();
    deps.slots = m_slotPort.get();
    deps.output = m_outputPort.get();
    // Only a host's runtime plays through a route the host can rebuild; the single player's output
    // failures take the source recovery and wait for an output, as it has no host to ask.
    if (m_parts && m_parts->routeAdapter)
        deps.routeRecovery = m_routeRecoveryPort.get();
    deps.offline = m_offline.get();
    deps.playReports = m_playReports.get();
    deps.recorder = m_recorder.get();
    deps.resumeStore = m_resumeStore.get();
    deps.playheadRestore = m_playheadRestore.get();
    deps.intentSignal = m_intentSignal.get();
    deps.repository = m_playerRepository.get();
    deps.stored = m_stored.get();
    deps.volume = m_volume.get();
    // Both members are still null here: buildFromCache sets the first, and the second is set when
    // a downloads list attaches itself.
    deps.recordDecodedDuration = decodedDurationRecorder(m_durationRecords, m_durationList);
    m_controller = std::make_unique<NowPlayingController>(std::move(deps), m_logger);
    m_mediaControls = std::make_unique<MediaActionAvailabilityPublisher>(*m_controller);

    // Signals from outside the engine.
    NowPlayingController *controller = m_controller.get();
    // m_context is the receiver of this connection, so resetting it disconnects the lambda before
    // the members it uses are torn down. The prefetchers are tested because connectivity can
    // return before bindPrefetchers has run.
    QObject::connect(&process.connectivityRestoredEpoch(), &ValueNotifierBase::changed, m_context.get(), [this] {
        m_controller->onConnectivityRestored();
        if (m_queuePrefetch)
            m_queuePrefetch->onConnectivityRestored();
        if (m_runway)
            m_runway->onConnectivityRestored();
    });
    // The change signal carries no earlier value, so the last status is kept here and seeded with
    // the present one. If the output goes from A to B to C, the controller receives (A, B) and
    // then (B, C).
    auto lastOutput = std::make_shared<AudioOutputStatus>(m_outputMonitor->value());
    QObject::connect(m_outputMonitor.get(), &ValueNotifierBase::changed, m_context.get(), [this, controller, lastOutput] {
        const AudioOutputStatus previous = *lastOutput;
        *lastOutput = m_outputMonitor->value();
        controller->onAudioOutputChanged(previous, *lastOutput);
    });

    spawn(buildFromCache(), kPlayerTag);
    // The first selection (the saved queue, the last channel or the service's active one), once
    // whoever built the scope has its reference to it.
    QMetaObject::invokeMethod(
        m_context.get(), [controller] { spawn(controller->build(), kPlayerTag); }, Qt::QueuedConnection);
}

// After a completed shutdown this mostly releases objects that have already stopped. Without one,
// it has to cut off the callbacks and dispose the controller itself before the members go.
DevicePlayer::~DevicePlayer()
{
    *m_alive = false;
    // The controller goes before the engine: no route fault may reach it any more.
    m_routeFaultSubscription.cancel();
    // Drops the signal connections, and with them a first selection still waiting in the event
    // queue, before the controller they call is disposed.
    m_context.reset();
    // The publisher was built on a reference to the controller, so it goes first.
    m_mediaControls.reset();
    if (m_controller && !m_controller->isDisposed())
        m_controller->dispose();
    if (!m_shutDown) {
        // Destroyed without its shutdown (the process is ending): the prefetchers still stop
        // their timers and cancel their fetches; their disposal ends on its own.
        if (m_runway)
            spawn(m_runway->dispose(), kPlayerTag);
        if (m_queuePrefetch)
            spawn(m_queuePrefetch->dispose(), kPlayerTag);
    }
}

void DevicePlayer::attributeStationPlays(const StationPlayAttributionLog *log)
{
    m_playReports->attributeStations(log);
}

PlaybackSlotPort &DevicePlayer::slots() const
{
    return *m_slotPort;
}

StreamAuthorizationRepository &DevicePlayer::streamAuthorizations() const
{
    return *m_authorizations;
}

// Uses the same key and namespace as the source resolver and the prefetchers, so a track fetched
// ahead and a track streamed now follow one setting.
AudioQuality DevicePlayer::streamQuality() const
{
    return storedQuality(m_process.preferences(), QStringLiteral("qavi.streamQuality"), m_runtime.storageNamespace());
}

PlaybackEngine *DevicePlayer::audioEngine() const
{
    return m_engine.get();
}

std::shared_ptr<OutputRouteAdapter> DevicePlayer::currentRouteAdapter() const
{
    return m_engine ? m_engine->currentRouteAdapter() : nullptr;
}

// Runs once, started by the constructor. Any failure is caught here, logged, and reported to those
// waiting on engineReady().
Task<> DevicePlayer::buildFromCache()
{
    // Held weakly in the coroutine frame: it expires when the player's m_alive is destroyed, so it
    // can be tested after a suspension without touching the player.
    std::weak_ptr<bool> alive = m_alive;
    ProcessScope &process = m_process;
    PreferencesStore *preferences = &process.preferences();
    try {
        // Passed as a function rather than a value, so each read gives the capacity stored at that
        // moment. Unlike the quality settings, this key is not scoped by namespace.
        auto readCapacity = [preferences]() -> Task<CacheCapacity> {
            co_return cacheCapacityFromStorage(preferences->string(kCacheCapacityKey));
        };
        std::shared_ptr<TrackCacheManager> cache;
        if (m_parts && m_parts->cache) {
            // A runtime of the playback host: the host's one manager over the one cache folder,
            // so that two devices loading at once never adopt or delete each other's containers.
            cache = m_parts->cache;
            // Makes shutdown leave the host's cache running for the other players that use it.
            m_ownsCache = false;
        } else {
            CancellationToken disposal;
            cache = co_await buildTrackCacheManager(process.paths().appSupport, m_shared.vault(),
                                                    std::move(readCapacity), disposal);
        }
        if (alive.expired() || m_shutDown) {
            if (m_ownsCache)
                co_await cache->dispose();
            co_return;
        }
        m_cache = cache;

        m_downloader = std::make_shared<TrackDownloader>(m_cache, m_shared.transfers(), m_participant,
                                                         m_shared.audioHttp(), *m_authorizations, process.scheduler(),
                                                         process.clock());
        DeviceReportingRunner *reporting = &m_reporting;
        auto reporter = makeDownloadEventReporterFactory([reporting]() -> Task<std::shared_ptr<DownloadEventQueue>> {
            // Looked up when a queue is requested and not when the player is built, since the
            // runner may have no current instance or a new one by then. With no service running,
            // the task fails with an exception instead of returning a null queue.
            auto *current = reporting->current();
            if (!current || !current->service())
                throw std::runtime_error("reporting is not running");
            co_return std::make_shared<RunnerDownloadEventQueue>(current->service());
        });
        const auto storageNamespace = m_runtime.storageNamespace();
        // A runtime of the playback host shares the host's cache with the other players' downloads.
        std::optional<SharedCacheDownloads> sharedCache;
        // The optional stays empty for the single player, which tells the repository that no other
        // player's downloads share the cache.
        if (m_parts) {
            sharedCache.emplace();
            sharedCache->namedByAnotherPlayer = m_parts->trackNamedByAnotherPlayer;
            // A host that supplies no lookup gets one that answers false for every track, so the
            // repository can call it without testing for an empty function.
            if (!sharedCache->namedByAnotherPlayer)
                sharedCache->namedByAnotherPlayer = [](const QString &) { return false; };
        }
        // The registry lives in this runtime's own downloads directory, so each device keeps its
        // own records even where the cached audio is shared.
        m_downloads = DownloadRepositoryImpl::create(
            DownloadRegistry::create(m_runtime.storageDirectory(process.paths().appSupport, QStringLiteral("downloads"))),
            *m_downloader, m_cache,
            [preferences, storageNamespace] {
                return storedQuality(*preferences, QStringLiteral("qavi.downloadQuality"), storageNamespace);
            },
            std::move(reporter), std::move(sharedCache));
        m_durationRecords = m_downloads;
        // Must come before the first engine: buildEngine and bindPrefetchers copy this pointer
        // into their closures, and a copy taken earlier would stay null.
        m_readiness = std::make_shared<CacheReconciliationReadiness>();
        startCacheReconciliationReadiness(m_downloads, m_readiness);

        // A runtime of the playback host plays through its device's route from the first engine on.
        std::shared_ptr<OutputRouteAdapter> firstRoute =
            m_parts && m_parts->routeAdapter ? m_parts->routeAdapter() : nullptr;
        auto first = co_await buildEngine(std::move(firstRoute));
        // The player may have stopped while the engine was being built. Only this frame owns that
        // engine, and shutdown found m_engine null, so it is disposed here. The weak flag is
        // tested first because m_shutDown may be read only while the player exists.
        if (alive.expired() || m_shutDown) {
            co_await first->dispose();
            co_return;
        }
        auto media = mediaSession();
        // Callers keep a pointer to this wrapper while the engine inside it is replaced through
        // the builder lambda. That lambda captures the player, which is one reason shutdown waits
        // for the wrapper's disposal before it finishes.
        m_engine = std::make_unique<ReplaceableAudioEngine>(
            std::move(first),
            [this](std::shared_ptr<OutputRouteAdapter> routeAdapter) { return buildEngine(std::move(routeAdapter)); },
            m_logger,
            [media]() -> Task<> {
                if (media)
                    co_await media->dispose();
            });
        m_mediaControls->setSession(media);
        // A lost route pauses the engine for good; the controller stops asking it for audio.
        m_routeFaultSubscription = m_engine->outputRouteFaultStream().listen(
            [controller = m_controller.get()](const OutputRouteFault &) { controller->onOutputRouteFault(); });
        followCrossfadeFlag();
        // Needs m_engine, whose snapshot stream it listens to. It runs before the controller is
        // given the engine, so the prefetchers are already listening when the controller can first
        // start playback.
        bindPrefetchers();
        m_volume->setEngine([engine = m_engine.get()](double level) { spawn(engine->setVolume(level), kPlayerTag); });
        m_controller->bindEngine(m_engine.get());
        // Completed last, so whoever waited finds the volume, the prefetchers and the controller
        // already connected.
        m_engineReady.setValue();
    } catch (...) {
        const auto error = std::current_exception();
        if (!alive.expired()) {
            m_logger.error(kPlayerTag, QStringLiteral("player could not be built"), describeException(error));
            // Shutdown may already have completed the promise with a cancellation, and a promise
            // can be completed only once.
            if (!m_engineReady.isDone())
                m_engineReady.setException(error);
        }
    }
}

// Serves both the first engine and later replacements, and needs m_cache and m_readiness to be
// set. The body contains no co_await, so once started it runs to its end without the player
// changing underneath it.
Task<std::unique_ptr<AudioEngine>> DevicePlayer::buildEngine(std::shared_ptr<OutputRouteAdapter> routeAdapter)
{
    const PlayerAudioOutput output = m_shared.output();
    ScopedAppLogger logger = m_logger;
    // One factory makes the selected deck now and the standby deck on demand, so both get the same
    // output settings. It captures copies and does not refer to the player.
    auto deck = [output, logger] {
        GstAudioPlayer::Options options;
        options.sinkFactory = output.sinkFactory;
        options.fakeSinkSync = true;
        options.outputDevice = output.outputDevice;
        return std::make_unique<PlayerDeck>(std::make_unique<GstAudioPlayer>(std::move(options)), logger);
    };

    AudioSourceResolver::Dependencies resolverDeps;
    resolverDeps.cache = m_cache;
    resolverDeps.vault = m_shared.vault();
    resolverDeps.fetchPolicy = m_fetchPolicy.get();
    resolverDeps.participantPort = m_participant;
    PreferencesStore *preferences = &m_process.preferences();
    const auto storageNamespace = m_runtime.storageNamespace();
    // Evaluated when the resolver asks, so a changed stream quality takes effect without
    // rebuilding the engine.
    resolverDeps.streamQuality = [preferences, storageNamespace] {
        return storedQuality(*preferences, QStringLiteral("qavi.streamQuality"), storageNamespace);
    };
    // Playback that downloads as it plays is given the same cache, transfers and participant as
    // m_downloader, so both work on one set of transfers under one device identity.
    DownloadThroughContext through;
    through.cache = m_cache;
    through.transfers = m_shared.transfers();
    through.participantPort = m_participant;
    through.fetchPolicy = m_fetchPolicy.get();
    through.authorizations = m_authorizations.get();
    through.caCertificatesFile = m_shared.caCertificatesFile();
    resolverDeps.encryptedSourceBuilder = downloadThroughSourceBuilder(std::move(through));
    resolverDeps.caCertificatesFile = m_shared.caCertificatesFile();

    AudioEngine::Inputs in(m_logger);
    in.selectedDeck = deck();
    in.standbyDeckFactory = deck;
    in.preparer = std::make_unique<AudioSourceResolver>(std::move(resolverDeps));
    // The closures below own the cache and the readiness gate through shared pointers, so they
    // stay usable after the player drops its own references.
    std::shared_ptr<TrackCacheManager> cache = m_cache;
    in.evictCachedTrack = [cache](const QString &trackId) { return cache->remove(trackId); };
    std::shared_ptr<CacheReconciliationReadiness> readiness = m_readiness;
    in.cacheReadiness = [readiness] { return readiness->wait(); };
    // The engine follows the setting as the screens show it, from the moment it changes.
    in.crossfadeEnabled = crossfadeFlag().reader();
    in.queue = m_projections.get();
    SharedPrefsTrackGainStore *gains = m_gains.get();
    in.trackGainDb = [gains](const QString &trackId) { return gains->gainDbFor(trackId); };
    in.mediaSession = mediaSession();
    in.clock = &m_process.clock();
    in.scheduler = &m_process.scheduler();
    // Only a routed engine receives a check sound. The engine takes a file path, so the asset is
    // first extracted into this runtime's diagnostics directory.
    if (routeAdapter) {
        in.routeCheckSoundPath = extractDecoderSmokeAsset(
            m_runtime.storageDirectory(m_process.paths().appSupport, QStringLiteral("diagnostics")));
        in.routeAdapter = std::move(routeAdapter);
    }
    co_return std::make_unique<AudioEngine>(std::move(in));
}

// Has to pick the same source as crossfadeFlag(): the runtime's own pair if there is one,
// otherwise the process settings.
CrossfadeController &DevicePlayer::crossfadeSetting() const
{
    return m_ownCrossfade ? *m_ownCrossfade : m_process.settings().crossfade();
}

const CrossfadeEnabledFlag &DevicePlayer::crossfadeFlag() const
{
    return m_ownCrossfadeFlag ? *m_ownCrossfadeFlag : m_process.settings().crossfadeFlag();
}

// Needs m_engine to exist. Only later changes are passed on here; the engine gets the starting
// value through the reader it was built with.
void DevicePlayer::followCrossfadeFlag()
{
    // Each new value reaches the engine at once: switched on, it prepares the successor and watches
    // the position; switched off, it releases the standby (and ends a fade that runs).
    const CrossfadeEnabledFlag *flag = &crossfadeFlag();
    // This points to the wrapper, so the connection stays valid when the engine inside is
    // replaced.
    ReplaceableAudioEngine *engine = m_engine.get();
    QObject::connect(flag, &ValueNotifierBase::changed, m_context.get(),
                     [flag, engine] { spawn(engine->applyCrossfadeEnabled(flag->value()), kPlayerTag); });
}

// Creates both prefetchers over the same three ports and then feeds them events. It needs the
// cache, the downloader, the readiness gate and the engine, so it runs only near the end of
// buildFromCache.
void DevicePlayer::bindPrefetchers()
{
    ProcessScope &process = m_process;
    auto cachePort = std::make_shared<TrackCacheRunwayPort>(m_cache);
    auto fetcher = std::make_shared<TrackDownloaderRunwayPort>(m_downloader);
    auto transfers = std::make_shared<TrackTransfersRunwayPort>(m_shared.transfers());
    QueuePlaybackIntentSignal *intent = m_intentSignal.get();
    const auto readIntent = [intent] { return intent->playing(); };
    PreferencesStore *preferences = &process.preferences();
    const auto storageNamespace = m_runtime.storageNamespace();
    const auto readQuality = [preferences, storageNamespace] {
        return storedQuality(*preferences, QStringLiteral("qavi.streamQuality"), storageNamespace);
    };
    // Turns the awaitable gate into a Future. It is called once per coordinator, and each call
    // makes its own promise, so neither consumes the other's result.
    auto readinessFuture = [readiness = m_readiness]() -> Future<void> {
        auto promise = std::make_shared<Promise<void>>();
        auto future = promise->future();
        // The inner coroutine takes its state as parameters, not captures. Parameters are copied
        // into the coroutine frame, while captures would die with the temporary lambda at the end
        // of this statement.
        spawn(
            [](std::shared_ptr<CacheReconciliationReadiness> gate, std::shared_ptr<Promise<void>> done) -> Task<> {
                try {
                    co_await gate->wait();
                    done->setValue();
                } catch (...) {
                    // Forwards a failed reconciliation, so the coordinator sees an error instead
                    // of a future that never completes.
                    done->setException(std::current_exception());
                }
            }(readiness, promise),
            kPlayerTag);
        return future;
    };

    m_queuePrefetch = QueuePrefetchCoordinator::create(QueuePrefetchCoordinator::Ports{cachePort, fetcher, transfers},
                                                       readIntent, m_logger, readinessFuture(), readQuality,
                                                       process.scheduler());
    // Seeded once and held by pointer, so copies of the lambda advance one generator and the
    // lambda can stay non-mutable.
    auto random = std::make_shared<std::mt19937_64>(std::random_device{}());
    m_runway = PrefetchRunwayCoordinator::create(
        PrefetchRunwayCoordinator::Ports{cachePort, fetcher, transfers}, readIntent, m_logger, readinessFuture(),
        m_shared.runwaySlot(), readQuality, process.scheduler(), process.clock(),
        [random](qint64 maxInclusive) {
            // Both ends are included: a bound of 3 gives 0, 1, 2 or 3 with equal chance, and 0
            // gives 0. The bound must not be negative, as the distribution requires its lower end
            // not to exceed its upper one.
            return std::uniform_int_distribution<qint64>(0, maxInclusive)(*random);
        });

    // The callbacks hold the coordinators weakly, so a subscription does not keep one alive and an
    // event that arrives after it is gone does nothing.
    std::weak_ptr<QueuePrefetchCoordinator> queue = m_queuePrefetch;
    std::weak_ptr<PrefetchRunwayCoordinator> runway = m_runway;
    m_projectionSubscriptions.push_back(m_projections->subscribe([queue](const EffectiveQueueProjection &projection) {
        if (auto coordinator = queue.lock())
            coordinator->onProjection(projection);
    }));
    m_projectionSubscriptions.push_back(m_projections->subscribe([runway](const EffectiveQueueProjection &projection) {
        if (auto coordinator = runway.lock())
            coordinator->onProjection(projection);
    }));
    m_intentListeners.push_back(m_intentSignal->addIntendedListener([queue, runway] {
        if (auto coordinator = queue.lock())
            coordinator->onPlaybackIntended();
        if (auto coordinator = runway.lock())
            coordinator->onPlaybackIntended();
    }));
    // Only the runway coordinator follows what is actually sounding; the queue coordinator works
    // from projections, intent and connectivity.
    m_snapshotSubscription = m_engine->snapshotStream().listen([runway](const EnginePlaybackSnapshot &snapshot) {
        if (auto coordinator = runway.lock())
            coordinator->onEngineSnapshot(snapshot.trackId, snapshot.audible);
    });
    // A host's cache outlives this player, so the connection has to end with m_context and not
    // with the sender.
    QObject::connect(m_cache.get(), &TrackCacheManager::changed, m_context.get(), [runway] {
        if (auto coordinator = runway.lock())
            coordinator->onCacheChanged();
    });
}

Task<> DevicePlayer::shutdown()
{
    // A second call returns at once; it does not wait for the first one to finish.
    if (m_shutDown)
        co_return;
    // Set before the first suspension, so a build that resumes during the shutdown sees it and
    // discards what it was about to install.
    m_shutDown = true;
    std::weak_ptr<bool> alive = m_alive;
    // Releases anyone waiting for an engine that will now not arrive. A promise already completed,
    // by success or by failure, is left as it is.
    if (!m_engineReady.isDone())
        m_engineReady.setException(std::make_exception_ptr(OperationCancelled()));
    // The controller first: it reports a play in progress and stops asking the engine for work.
    m_mediaControls->setSession(nullptr);
    m_controller->dispose();
    m_context.reset();
    // Each entry is the function that unregisters its listener, so it has to be called before the
    // vector is cleared.
    for (auto &remove : m_intentListeners)
        remove();
    m_intentListeners.clear();
    m_projectionSubscriptions.clear();
    m_snapshotSubscription.cancel();
    m_routeFaultSubscription.cancel();
    // The prefetchers stop before the engine and the downloader, so they cannot ask for new
    // fetches while those are closing. Both are null if the build never got that far.
    if (m_runway)
        co_await m_runway->dispose();
    if (m_queuePrefetch)
        co_await m_queuePrefetch->dispose();
    // The player can be destroyed while this coroutine is suspended. Its members are gone then, so
    // the remaining stages are skipped.
    if (alive.expired())
        co_return;
    if (m_engine)
        co_await m_engine->dispose();
    if (alive.expired())
        co_return;
    // The repository starts its work through the downloader, so it is closed and drained first; in
    // the other order it could still hand work to a closed downloader.
    if (m_downloads)
        co_await m_downloads->closeAdmissionAndDrain();
    if (m_downloader)
        co_await m_downloader->closeAdmissionAndDrain();
    if (alive.expired())
        co_return;
    // The playback slot is given up only after the engine has stopped and the downloads have
    // drained.
    co_await m_session->end();
    if (alive.expired())
        co_return;
    // Last, because the engine and the downloads use the cache until they have stopped. It is null
    // when shutdown came while the cache was still loading.
    if (m_cache && m_ownsCache)
        co_await m_cache->dispose();
}

// A runtime without a media-session binding gets null and does not fall back to the process's
// session, which belongs to the single player. Callers must therefore accept null.
std::shared_ptr<DeviceMediaSession> DevicePlayer::mediaSession() const
{
    if (m_parts)
        return m_parts->mediaSession ? m_parts->mediaSession() : nullptr;
    return m_shared.mediaSession();
}

} // namespace qavi
