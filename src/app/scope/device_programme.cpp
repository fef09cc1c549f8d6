/*
 * Builds one runtime's station playback and own schedule on top of its player and runs them until
 * shutdown. The constructor creates the parts in dependency order, as later ones hold raw pointers
 * or references to earlier ones; start() then connects the signals and sets the first builds
 * going. Audio pre-download needs the player's engine, so its demand waits in a deferred port
 * until attachScheduleAudio() supplies the real target. shutdown() and the destructor both stop
 * the parts, and a shared flag keeps the pre-download from being disposed by both.
 */
#include "app/scope/device_programme.h"

#include "app/scope/device_player.h"
#include "app/scope/device_scope_runtime_parts.h"
#include "app/scope/player_process_services.h"
#include "app/scope/process_scope.h"
#include "core/async/spawn.h"
#include "core/network/authorized_api_transport.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/time/minute_tick.h"
#include "features/downloads/domain/cache_reconciliation_readiness.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/player/data/cache/track_cache_manager.h"
#include "features/player/data/downloads/prefetch_ports.h"
#include "features/player/data/downloads/track_downloader.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/schedule/data/controller_schedule_identity.h"
#include "features/schedule/data/local_schedule_evaluator.h"
#include "features/schedule/data/own_schedule.h"
#include "features/schedule/data/schedule_audio_ports.h"
#include "features/schedule/data/schedule_audio_predownloader.h"
#include "features/schedule/data/schedule_repository.h"
#include "features/schedule/data/scheduled_channels_prefetcher.h"
#include "features/schedule/data/shared_prefs_own_schedule_store.h"
#include "features/station/data/now_playing_station_player.h"
#include "features/station/data/shared_prefs_station_day_store.h"
#include "features/station/data/station_day_prefetcher.h"
#include "features/station/data/station_playback_cache.h"
#include "features/station/data/station_playback_controller.h"
#include "features/station/data/station_playback_loader.h"
#include "features/station/data/station_playback_prefetch_controller.h"
#include "features/station/data/station_queue_runtime.h"
#include "features/station/data/station_remote_datasource.h"
#include "features/station/data/station_repository_impl.h"
#include "features/station/data/station_stop_policy.h"
#include "features/station/domain/station_play_attribution.h"

#include <random>

namespace qavi {

namespace {

const QString kTag = QStringLiteral("schedule.audio");
// How long a start waits for the saved queue before the schedule starts its slot anyway: the
// saved queue's channel is asked of the service, which normally answers well within this.
constexpr Duration kFirstSelectionWait = std::chrono::seconds(10);

// A runtime's schedule identity: its device and its own token, fixed for the runtime's life.
class FixedScheduleIdentity final : public ScheduleIdentitySource {
public:
    // Both numbers stay at 1, so every call to currentIdentity() gives an equal identity.
    FixedScheduleIdentity(QString deviceId, QString token) : m_identity{std::move(deviceId), 1, std::move(token), 1} {}
    std::optional<ScheduleIdentity> currentIdentity() const override
    {
        // Half an identity counts as none: a device id with an empty token yields nullopt.
        if (m_identity.deviceId.isEmpty() || m_identity.deviceToken.isEmpty())
            return std::nullopt;
        return m_identity;
    }

private:
    ScheduleIdentity m_identity;
};

} // namespace

// The own schedule's pre-download port until the player's cache has loaded: remembers the last
// demand (or release) and hands it to the pre-downloader once that exists.
class DeviceProgramme::DeferredScheduleAudio final : public ScheduleAudioPredownloadPort {
public:
    // Before attach() just the latest demand is kept: after sync(A) and sync(B), the target
    // receives B alone.
    Task<> sync(const ScheduleAudioDemand &demand) override
    {
        if (m_target) {
            // The local copy keeps the pre-downloader alive through the wait, as detach() may
            // clear the member meanwhile.
            auto target = m_target;
            co_await target->sync(demand);
            co_return;
        }
        m_pending = demand;
    }
    Task<> release() override
    {
        if (m_target) {
            auto target = m_target;
            co_await target->release();
            co_return;
        }
        // A release is remembered as an empty demand, which attach() still passes on; nullopt
        // would mean that nothing was ever asked.
        m_pending = ScheduleAudioDemand::none();
    }
    // Hands over the demand remembered so far.
    Task<> attach(std::shared_ptr<ScheduleAudioPredownloader> target)
    {
        // Set before the wait below, so a demand that arrives during the hand-over goes straight
        // to the target and is not left in the pending slot.
        m_target = std::move(target);
        // The exchange empties the slot, so a remembered demand is handed over once. The local
        // value also keeps the demand alive while sync() refers to it.
        if (auto pending = std::exchange(m_pending, std::nullopt)) {
            auto target = m_target;
            co_await target->sync(*pending);
        }
    }
    // Later demands are just remembered again and reach no pre-downloader.
    void detach() { m_target.reset(); }

private:
    // Shared with the programme, which disposes it.
    std::shared_ptr<ScheduleAudioPredownloader> m_target;
    std::optional<ScheduleAudioDemand> m_pending;
};

// The station day records as the own schedule clears them on a new identity.
class DeviceProgramme::StationDayClearer final : public StationDayRecordsClearer {
public:
    explicit StationDayClearer(std::shared_ptr<SharedPrefsStationDayStore> store) : m_store(std::move(store)) {}
    Task<> clearAll() override { return m_store->clearAll(); }

private:
    // Shared with the programme; a purge holding this clearer keeps the store.
    std::shared_ptr<SharedPrefsStationDayStore> m_store;
};

DeviceProgramme::DeviceProgramme(Inputs in)
    : m_process(in.process), m_runtime(in.runtime), m_player(in.player), m_logger(in.runtime.logger())
{
    ProcessScope &process = m_process;
    DevicePlayer *player = &m_player;
    // A runtime without a storage namespace is the single device, which follows the process's
    // pairing record; one with a namespace is a host's player with an identity of its own.
    const bool singleDevice = !m_runtime.storageNamespace();
    PairedDeviceController *paired = &process.pairedDevices();
    const DeviceRuntimeScope *runtime = &m_runtime;
    // Evaluated at each call, so a single device that is paired anew gives its new id. An unpaired
    // device, or a record with an empty id, gives nullopt.
    const auto pairedDeviceId = [paired, runtime, singleDevice]() -> std::optional<QString> {
        if (!singleDevice)
            return runtime->identity().deviceId;
        const auto device = paired->current();
        if (!device || device->deviceId.isEmpty())
            return std::nullopt;
        return device->deviceId;
    };

    // Stations.
    m_stationRemote = std::make_unique<StationRemoteDatasource>(in.rpcTransport, process.scheduler());
    m_stationRepository = std::make_unique<StationRepositoryImpl>(*m_stationRemote, process.clock());
    // A host's player clears only its own records: the preferences hold every player's.
    const auto ownDevice = singleDevice ? std::nullopt : std::optional<QString>(m_runtime.identity().deviceId);
    // Shared because the clearer built further down holds the same store and may outlive this
    // object.
    m_stationDays = std::make_shared<SharedPrefsStationDayStore>(process.preferences(), m_logger, ownDevice);
    m_stationCache = std::make_unique<StationPlaybackCache>(*m_stationDays, pairedDeviceId, m_logger);
    m_stationLoader = std::make_unique<StationPlaybackLoader>(*m_stationRepository, *m_stationCache);

    // A station day is warmed through the player's cache and downloader once they exist.
    const std::shared_ptr<TrackTransferCoordinator> transfers = process.player().transfers();
    // Gathers the sources afresh at each call, since cache, downloader and readiness appear after
    // this constructor has run. With one of the three missing, it gives nullopt.
    const auto deviceSources = [player, transfers]() -> std::optional<StationWarmSources> {
        if (!player->cache() || !player->downloader() || !player->reconciliationReadiness())
            return std::nullopt;
        return deviceStationWarmSources(*player->cache(), *transfers, *player->downloader(),
                                        *player->reconciliationReadiness(),
                                        [player] { return player->streamQuality(); });
    };
    StationWarmSources warm;
    // The engine comes first because the sources cannot be gathered before it has loaded the
    // cache. If they are still absent afterwards, the wait simply ends and a later fetch reports
    // the problem.
    warm.waitReady = [player, deviceSources]() -> Task<> {
        co_await player->engineReady();
        if (auto sources = deviceSources())
            co_await sources->waitReady();
    };
    // Without sources the answer is false, so a track is never taken for cached before the cache
    // can be asked.
    warm.isCachedOrTransferring = [deviceSources](const QString &trackId) {
        const auto sources = deviceSources();
        return sources && sources->isCachedOrTransferring(trackId);
    };
    warm.fetch = [deviceSources](QString trackId, EncryptedFetchCancellation token) -> Task<> {
        auto sources = deviceSources();
        // Throws instead of returning, since a quiet return would look like a finished download.
        if (!sources)
            throw std::runtime_error("the player's cache is not ready");
        co_await sources->fetch(std::move(trackId), std::move(token));
    };
    m_stationWarmer = std::make_unique<StationDayPrefetcher>(std::move(warm), m_logger);
    m_stationPrefetch = std::make_unique<StationPlaybackPrefetchController>(*m_stationWarmer, process.clock(),
                                                                            process.scheduler(), m_logger);
    m_attribution = std::make_unique<StationPlayAttributionLog>();
    m_stationPlayer = std::make_unique<NowPlayingStationPlayer>(player->nowPlaying(), player->slots());

    // The steps capture raw pointers taken at this moment, so the player, log and prefetcher must
    // already exist here and must outlive the policy's use of them.
    StationStopPolicy::Steps stopSteps;
    // pause() itself does not wait; the coroutine just gives it the Task form the step requires.
    stopSteps.pausePlayer = [stationPlayer = m_stationPlayer.get()]() -> Task<> {
        stationPlayer->pause();
        co_return;
    };
    stopSteps.clearAttribution = [attribution = m_attribution.get()] { attribution->clear(); };
    stopSteps.cancelPrefetch = [prefetch = m_stationPrefetch.get()] { return prefetch->cancel(); };
    m_stopPolicy = std::make_unique<StationStopPolicy>(*m_stationCache, std::move(stopSteps));

    StationQueueRuntimeDependencies runtimeDeps;
    runtimeDeps.clock = &process.clock();
    runtimeDeps.scheduler = &process.scheduler();
    runtimeDeps.loader = m_stationLoader.get();
    runtimeDeps.stopPolicy = m_stopPolicy.get();
    runtimeDeps.player = m_stationPlayer.get();
    runtimeDeps.prefetch = m_stationPrefetch.get();
    runtimeDeps.store = m_stationDays.get();
    runtimeDeps.pairedDeviceId = pairedDeviceId;
    m_stationRuntime = std::make_unique<StationQueueRuntime>(std::move(runtimeDeps), m_logger);

    // The controller gets the same stop policy, prefetcher and player as the queue runtime above,
    // so both act on one shared state and a stop from either side affects the other.
    StationPlaybackControllerDependencies controllerDeps;
    controllerDeps.clock = &process.clock();
    controllerDeps.scheduler = &process.scheduler();
    controllerDeps.runtime = m_stationRuntime.get();
    controllerDeps.stopPolicy = m_stopPolicy.get();
    controllerDeps.attribution = m_attribution.get();
    controllerDeps.prefetch = m_stationPrefetch.get();
    controllerDeps.cache = m_stationCache.get();
    controllerDeps.player = m_stationPlayer.get();
    controllerDeps.minuteTick = &process.minuteTick();
    m_stations = std::make_unique<StationPlaybackController>(std::move(controllerDeps), m_logger);
    // The plays of a station's tracks are reported with the station, block and source channel.
    player->attributeStationPlays(m_attribution.get());

    // The own schedule.
    if (in.runtimeParts) {
        m_identity = std::make_unique<FixedScheduleIdentity>(m_runtime.identity().deviceId, in.runtimeParts->deviceToken);
    } else {
        auto followed =
            std::make_unique<ControllerScheduleIdentity>(process.pairedDevices(), process.deviceTokenController());
        // Taken before the move on the next line, which leaves the local owner empty.
        m_followedIdentity = followed.get();
        m_identity = std::move(followed);
    }
    m_scheduleStore = std::make_shared<SharedPrefsOwnScheduleStore>(process.preferences(), m_logger, ownDevice);
    m_stationDayClearer = std::make_shared<StationDayClearer>(m_stationDays);
    m_scheduledChannels = std::make_shared<ScheduledChannelsPrefetcher>(process.preferences(), player->channelSource(),
                                                                       m_logger, m_runtime.storageNamespace());
    m_scheduleRepository = std::make_unique<ScheduleRepository>(in.rpcTransport);
    // The own schedule needs a port at construction, long before the pre-downloader can exist;
    // this one stands in and is filled by attachScheduleAudio().
    m_audioPort = std::make_unique<DeferredScheduleAudio>();
    m_ownSchedule = std::make_unique<OwnSchedule>(*m_identity, m_scheduleStore, m_stationDayClearer,
                                                  m_scheduledChannels, *m_scheduleRepository, *m_audioPort, m_logger);
    OwnSchedule *own = m_ownSchedule.get();
    // The two optionals say different things: an empty outer one means the own schedule has
    // neither a value nor a previous one yet, while a filled outer one is a known answer, which
    // may itself hold no schedule.
    m_evaluator = std::make_unique<LocalScheduleEvaluator>(
        [own]() -> std::optional<std::optional<DeviceSchedule>> {
            if (const auto *value = own->state().valueOrPrevious())
                return *value;
            return std::nullopt;
        },
        player->nowPlaying(), m_scheduledChannels.get(), process.clock(), m_logger);
    m_evaluator->waitForFirstSelection(player->nowPlaying().firstSelection(), kFirstSelectionWait,
                                       process.scheduler());
}

// Has to work with or without an earlier shutdown(), so some steps repeat what that already did.
DeviceProgramme::~DeviceProgramme()
{
    *m_alive = false;
    // The player holds a raw pointer to the attribution log, which is destroyed with the members,
    // so the pointer is cleared first.
    m_player.attributeStationPlays(nullptr);
    // Destroying the context object drops the connections made in start(), whose handlers hold raw
    // pointers to the evaluator and the own schedule.
    m_context.reset();
    if (m_evaluator)
        m_evaluator->teardown();
    if (m_stations)
        m_stations->dispose();
    if (m_audioPort)
        m_audioPort->detach();
    // The player's channel source goes next; a purge may keep the cache's record holder a while.
    if (m_scheduledChannels)
        m_scheduledChannels->close();
    // Skipped after shutdown(), which has already started this disposal; also skipped when the
    // engine never became ready and no pre-downloader was made.
    if (!m_shutDown && m_scheduleAudio)
        spawn(m_scheduleAudio->dispose(), kTag);
}

// The signals are connected before the first builds, so a schedule change raised by a build
// reaches the evaluator.
void DeviceProgramme::start()
{
    QObject *context = m_context.get();
    LocalScheduleEvaluator *evaluator = m_evaluator.get();
    OwnSchedule *own = m_ownSchedule.get();
    // The context is the receiver here and below: resetting that one object cuts these connections
    // together.
    QObject::connect(own, &OwnSchedule::changed, context, [evaluator] { evaluator->onScheduleChanged(); });
    QObject::connect(&m_process.minuteTick(), &AppMinuteTick::ticked, context,
                     [evaluator](MinuteTick tick) { evaluator->onMinuteTick(tick); });
    // A new pairing record or token under this scope: the schedule of the new identity.
    if (m_followedIdentity)
        QObject::connect(m_followedIdentity, &ControllerScheduleIdentity::changed, context,
                         [own] { spawn(own->build(), QStringLiteral("schedule.own")); });

    m_stations->start();
    spawn(own->build(), QStringLiteral("schedule.own"));
    // The second argument tells the evaluator whether this runtime was started to recover a lost
    // output.
    m_evaluator->build(true, m_runtime.startReason() == DeviceRuntimeStartReason::outputRecovery);
    // Spawned and not awaited, because it waits for the engine and start() must return without
    // that.
    spawn(attachScheduleAudio(), kTag);
}

// Supplies the deferred port with its pre-downloader once the engine is ready. The programme may
// be shut down or destroyed during that wait, so nothing of it may be touched before the check
// that follows.
Task<> DeviceProgramme::attachScheduleAudio()
{
    // A weak reference does not prolong the flag's life: it expires with the programme and can
    // still be asked when `this` is gone.
    std::weak_ptr<bool> alive = m_alive;
    try {
        co_await m_player.engineReady();
    } catch (...) {
        // Without a player there is nothing to keep cached; the player logged why.
        co_return;
    }
    // The order matters: expired() is asked first, because the other conditions read members that
    // no longer exist once the programme is destroyed.
    if (alive.expired() || m_shutDown || !m_player.cache() || !m_player.downloader())
        co_return;
    ScheduleAudioPredownloader::Ports ports;
    ports.cache = std::make_shared<TrackCacheScheduleAudioPort>(m_player.cache());
    ports.fetcher = std::make_shared<TrackDownloaderRunwayPort>(m_player.downloader());
    ports.transfers = std::make_shared<TrackTransfersScheduleAudioPort>(m_process.player().transfers());
    // Names whose pre-downloads these are: the runtime's namespace, or "single" for a device
    // without one.
    const QString owner = m_runtime.storageNamespace().value_or(QStringLiteral("single"));
    std::shared_ptr<CacheReconciliationReadiness> readiness = m_player.reconciliationReadiness();
    DevicePlayer *player = &m_player;
    // Held by shared pointer so that copies of the callback below draw from one sequence; a
    // generator captured by value would make each copy repeat the same numbers.
    auto random = std::make_shared<std::mt19937_64>(std::random_device{}());
    // Stored in the member before attach() waits, so a shutdown during the hand-over finds it and
    // can dispose it.
    m_scheduleAudio = ScheduleAudioPredownloader::create(
        owner, std::move(ports), m_process.player().runwaySlot(), m_process.player().scheduleAudioLane(),
        [readiness]() -> Task<> { co_await readiness->wait(); }, [player] { return player->streamQuality(); },
        m_logger, m_process.clock(), m_process.scheduler(), [random](qint64 maxInclusive) {
            // Both ends are included: a maximum of 5 gives 0 to 5. The maximum must not be
            // negative, as the distribution requires its lower bound not to exceed the upper.
            return std::uniform_int_distribution<qint64>(0, maxInclusive)(*random);
        });
    co_await m_audioPort->attach(m_scheduleAudio);
}

// A second call returns at once. The flag is set before anything is stopped, so an
// attachScheduleAudio() still waiting for the engine finds it and builds nothing.
Task<> DeviceProgramme::shutdown()
{
    if (m_shutDown)
        co_return;
    m_shutDown = true;
    // Cut first, so that no tick or schedule change reaches the evaluator while the parts are
    // being stopped.
    m_context.reset();
    // The evaluator and the station controller stop asking the player for anything: their steps
    // still in flight find their admission gone at their next check. Nothing here waits for a
    // step, which may be waiting on the service or a back-off timer.
    m_evaluator->teardown();
    m_stations->dispose();
    m_stationPrefetch->closeAdmission();
    // The port lets go of the pre-downloader before its disposal is spawned below, so a late
    // demand from the own schedule is no longer passed to it.
    m_audioPort->detach();
    m_scheduledChannels->close();
    // The pre-download's job ends with its fetch, which the player's downloader closes next.
    if (auto audio = m_scheduleAudio)
        spawn(audio->dispose(), kTag);
    co_return;
}

} // namespace qavi
