/*
 * Feeds a device's playback health inputs from its player, gateway, audio output, schedule and
 * track cache, and builds the service that clears its audio data. Signals and watchers write into
 * one inputs provider, which the issue banner reads, either the device's own or one shared by the
 * program. The player's engine becomes ready in the background, so the clearing service, the
 * downloads loader and the final next-track watcher each wait for engineReady(). The clear reaches
 * support, diagnostics and stations through small ports that forward drain and reopen calls.
 * Shutdown has to come before the player stops, and it cuts the signal connections before it drops
 * the watchers they call.
 */
#include "app/scope/device_playback_care.h"

#include "app/scope/device_player.h"
#include "app/scope/device_programme.h"
#include "app/scope/player_process_services.h"
#include "app/scope/process_scope.h"
#include "core/async/spawn.h"
#include "core/time/minute_tick.h"
#include "features/device_control/data/device_control.h"
#include "features/downloads/data/audio_data_clear_adapters.h"
#include "features/downloads/data/audio_data_clear_service.h"
#include "features/downloads/data/download_repository.h"
#include "features/downloads/data/downloads_controller.h"
#include "features/gateway/data/gateway_client.h"
#include "features/health/data/health_coordinator.h"
#include "features/player/data/cache/content_key_vault.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/data/downloads/track_transfer_coordinator.h"
#include "features/player/data/health/playback_health_inputs_provider.h"
#include "features/player/data/health/playback_health_sources.h"
#include "app/scope/program_playback_issues.h"
#include "features/player/data/health/playback_issue_display_controller.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/schedule/data/own_schedule.h"
#include "features/station/data/station_playback_controller.h"

namespace qavi {

namespace {

const QString kTag = QStringLiteral("playback.health");

} // namespace

// ---- The clear ----

// Support's hold on the player, closed through the device control's drain for a local override.
class DeviceAudioDataClear::SupportPort final : public AudioClearSupportPort {
public:
    explicit SupportPort(DeviceControl &control) : m_control(control) {}
    Task<AudioClearSupportSnapshot> closeAndDrainForLocalOverride() override
    {
        auto draining = m_control.closeAndDrainForLocalOverride();
        const SupportAudioMaintenanceSnapshot drained = co_await std::move(draining);
        // The values are matched by position, so their order must follow the fields of
        // AudioClearSupportSnapshot.
        co_return AudioClearSupportSnapshot{drained.commandsDrained, drained.lifecycleDrained,
                                            drained.restorationDrained};
    }
    void reopenForFutureSessions() override { m_control.reopenForFutureSessions(); }

private:
    DeviceControl &m_control;
};

// The diagnostic runs: suspended and drained when a coordinator runs; nothing to do otherwise.
class DeviceAudioDataClear::HealthPort final : public AudioClearHealthPort {
public:
    // Takes a function rather than a pointer, because the coordinator can be missing now and
    // present, or replaced, later. Each call below asks for the current one.
    explicit HealthPort(std::function<HealthDiagnosticsCoordinator *()> coordinator)
        : m_coordinator(std::move(coordinator))
    {
    }
    Task<> suspendAndDrain() override
    {
        // An empty function and a null coordinator are treated alike: the task completes at once
        // and the clear goes on without diagnostics.
        if (HealthDiagnosticsCoordinator *coordinator = m_coordinator ? m_coordinator() : nullptr) {
            auto suspending = coordinator->suspendAndDrain();
            co_await std::move(suspending);
        }
    }
    void reopenAdmission() override
    {
        if (HealthDiagnosticsCoordinator *coordinator = m_coordinator ? m_coordinator() : nullptr)
            coordinator->reopenAdmission();
    }

private:
    std::function<HealthDiagnosticsCoordinator *()> m_coordinator;
};

// The station controller's own drain for an audio clear.
class DeviceAudioDataClear::StationPort final : public AudioClearStationPort {
public:
    explicit StationPort(StationPlaybackController &stations) : m_stations(stations) {}
    Task<AudioClearStationSnapshot> closeAndDrainForAudioClear() override
    {
        auto draining = m_stations.closeAndDrainForAudioClear();
        const StationAudioMaintenanceSnapshot drained = co_await std::move(draining);
        co_return AudioClearStationSnapshot{drained.runtimeIdle, drained.prefetchIdle};
    }
    void reopenAdmissionAfterAudioClear() override { m_stations.reopenAdmissionAfterAudioClear(); }

private:
    StationPlaybackController &m_stations;
};

// The ports are built from m_in, not from the moved-from parameter. This relies on m_in being
// declared before them in the class, since members are initialised in declaration order.
DeviceAudioDataClear::DeviceAudioDataClear(Inputs inputs)
    : m_in(std::move(inputs)), m_support(std::make_unique<SupportPort>(m_in.control)),
      m_health(std::make_unique<HealthPort>(m_in.diagnostics)),
      m_station(std::make_unique<StationPort>(m_in.programme.stations()))
{
}

// Defined here because the port classes are incomplete in the header, and unique_ptr needs the
// full type to delete them.
DeviceAudioDataClear::~DeviceAudioDataClear() = default;

bool DeviceAudioDataClear::isRunning() const
{
    return m_service && m_service->isRunning();
}

qint64 DeviceAudioDataClear::generation() const
{
    // Zero until the first clear has built the service; asking does not build it.
    return m_service ? m_service->generation() : 0;
}

Task<std::shared_ptr<AudioDataClearService>> DeviceAudioDataClear::service()
{
    // Returned as copies: the coroutine's return moves from a plain member, which would leave the
    // device without its one clearing service.
    if (m_service) {
        std::shared_ptr<AudioDataClearService> kept = m_service;
        co_return kept;
    }
    DevicePlayer &player = m_in.player;
    co_await player.engineReady();
    // Checked again because another caller may have built the service during the wait. If two
    // clears start before the engine is ready, both pass the first check; the first to resume
    // builds the service and the second returns that same one. Nothing suspends between here and
    // the assignment of m_service, so keep it free of co_await.
    if (m_service) {
        std::shared_ptr<AudioDataClearService> kept = m_service;
        co_return kept;
    }
    auto downloader = std::make_shared<TrackDownloaderClearPort>(*player.downloader());
    auto transfers = std::make_shared<TransferCoordinatorClearPort>(m_in.process.player().transfers());
    auto cache = std::make_shared<TrackCacheClearPort>(player.cache());
    auto vault = std::make_shared<ContentKeyVaultClearPort>(m_in.process.player().vault());
    AudioDataClearParts parts;
    parts.support = m_support.get();
    parts.health = m_health.get();
    parts.station = m_station.get();
    parts.player = &player.nowPlaying();
    parts.downloads = &downloadRepositoryMaintenanceOf(*player.downloads());
    parts.downloader = downloader.get();
    parts.transfers = transfers.get();
    parts.cache = cache.get();
    parts.vault = vault.get();
    // The parts hold raw pointers, so these shared owners keep their targets alive. The download
    // repository is included because parts.downloads was obtained from it.
    m_ports = {downloader, transfers, cache, vault, player.downloads()};
    m_service = AudioDataClearService::create(parts, m_in.process.scheduler());
    std::shared_ptr<AudioDataClearService> kept = m_service;
    co_return kept;
}

Task<AudioDataClearResult> DeviceAudioDataClear::clear()
{
    // If the engine fails, the exception leaves through this await with m_service still empty, so
    // a later clear tries the build again.
    auto building = service();
    const std::shared_ptr<AudioDataClearService> clearing = co_await std::move(building);
    auto running = clearing->clear();
    co_return co_await std::move(running);
}

// ---- Playback care ----

DevicePlaybackCare::DevicePlaybackCare(Inputs in) : m_player(in.player)
{
    ProcessScope &process = in.process;
    DevicePlayer &player = in.player;
    // Receiver of the connections below: deleting it disconnects them, which matters because their
    // lambdas capture raw pointers to members of this object.
    QObject *context = m_context.get();
    const ScopedAppLogger logger = in.logger;

    m_inputs = std::make_unique<PlaybackHealthInputsProvider>();
    PlaybackHealthInputsProvider *inputs = m_inputs.get();
    inputs->followPlayer(player.nowPlaying(), context);
    GatewayClient &gateway = in.gateway;
    // The current value is set by hand, as the signal brings only later snapshots. The audio
    // output below is handled the same way.
    inputs->setGateway(gateway.connectionSnapshot());
    QObject::connect(&gateway, &GatewayClient::connectionSnapshotPublished, context,
                     [inputs](const GatewayConnectionSnapshot &snapshot) { inputs->setGateway(snapshot); });
    AudioOutputMonitor &output = player.audioOutput();
    inputs->setOutputStatus(output.value());
    QObject::connect(&output, &ValueNotifierBase::changed, context,
                     [inputs, &output] { inputs->setOutputStatus(output.value()); });

    OwnSchedule &schedule = in.programme.ownSchedule();
    m_scheduleGap = std::make_unique<ScheduleGapWatcher>(
        process.minuteTick(), [&schedule] { return schedule.current(); }, process.clock(),
        [inputs](bool inGap) { inputs->setInScheduleGap(inGap); });
    ScheduleGapWatcher *gap = m_scheduleGap.get();
    // A changed schedule can open or close a gap between two minute ticks, so the watcher is told
    // at once.
    QObject::connect(&schedule, &OwnSchedule::changed, context, [gap] { gap->recompute(); });
    // The cache may still be null here; followCache() replaces this watcher once the engine is
    // ready.
    m_nextTrack = std::make_unique<NextTrackCachedWatcher>(player.queueProjections(), player.cache(),
                                                           [inputs](bool cached) { inputs->setNextTrackCached(cached); });

    // Exactly one banner is used, and m_issueDisplay points to it without owning it. A program
    // banner outside this object follows m_inputs, so it must be told to unfollow before m_inputs
    // is destroyed.
    if (in.programIssues) {
        m_programIssues = in.programIssues;
        m_programIssues->follow(m_inputs->inputs());
        m_issueDisplay = &m_programIssues->controller();
    } else {
        m_issues = std::make_unique<PlaybackIssueDisplayController>(m_inputs->inputs(), process.clock(),
                                                                    process.scheduler(), logger);
        m_issueDisplay = m_issues.get();
    }

    DevicePlayer *devicePlayer = &player;
    // The controller can exist before the repository, because its loader waits for the engine. The
    // captured pointer lives in the lambda and not in the coroutine frame, so the lambda must
    // outlive a load in progress.
    m_downloads = std::make_unique<DownloadsController>([devicePlayer]() -> Task<std::shared_ptr<DownloadRepository>> {
        co_await devicePlayer->engineReady();
        co_return devicePlayer->downloads();
    });
    spawn(m_downloads->reload(), QStringLiteral("downloads"));
    player.recordDecodedDurationsThrough(m_downloads.get());

    m_clear = std::make_unique<DeviceAudioDataClear>(
        DeviceAudioDataClear::Inputs{process, player, in.programme, in.control, in.diagnostics});
    spawn(followCache(), kTag);
}

DevicePlaybackCare::~DevicePlaybackCare()
{
    // The player holds a plain pointer to m_downloads, so it is cleared before that member goes.
    m_player.recordDecodedDurationsThrough(nullptr);
    *m_alive = false;
    m_context.reset();
    // After shutdown() this is a second unfollow of the same inputs, so unfollow() has to accept
    // inputs it no longer follows.
    if (m_programIssues)
        m_programIssues->unfollow(m_inputs->inputs());
}

Task<> DevicePlaybackCare::followCache()
{
    // Kept in the coroutine frame, so it can be tested after the wait even if this object is gone.
    std::weak_ptr<bool> alive = m_alive;
    try {
        co_await m_player.engineReady();
    } catch (...) {
        // Without an engine there is no cache to follow, so the watcher from the constructor
        // stays.
        co_return;
    }
    // The expiry test must come first, since the other two read members. A null m_context means
    // shutdown() has run, and building a watcher now would bring back what it dropped.
    if (alive.expired() || !m_context || !m_player.cache())
        co_return;
    // The next track is cached only once there is a cache to look into.
    PlaybackHealthInputsProvider *inputs = m_inputs.get();
    m_nextTrack = std::make_unique<NextTrackCachedWatcher>(m_player.queueProjections(), m_player.cache(),
                                                           [inputs](bool cached) { inputs->setNextTrackCached(cached); });
}

void DevicePlaybackCare::shutdown()
{
    if (m_programIssues)
        m_programIssues->unfollow(m_inputs->inputs());
    // Goes before the watchers, because the schedule connection calls m_scheduleGap through a raw
    // pointer. The inputs, downloads and clear objects stay until destruction, so their accessors
    // remain usable.
    m_context.reset();
    m_nextTrack.reset();
    m_scheduleGap.reset();
}

} // namespace qavi
