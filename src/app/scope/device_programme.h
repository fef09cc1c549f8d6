#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"

#include <QObject>

#include <memory>

namespace qavi {

class ApiTransport;
class ControllerScheduleIdentity;
class DevicePlayer;
struct DeviceScopeRuntimeParts;
class DeviceRuntimeScope;
class LocalScheduleEvaluator;
class NowPlayingStationPlayer;
class OwnSchedule;
class ProcessScope;
class ScheduleAudioPredownloader;
class ScheduleIdentitySource;
class ScheduleRepository;
class ScheduledChannelsPrefetcher;
class SharedPrefsOwnScheduleStore;
class SharedPrefsStationDayStore;
class StationDayPrefetcher;
class StationPlayAttributionLog;
class StationPlaybackCache;
class StationPlaybackController;
class StationPlaybackLoader;
class StationPlaybackPrefetchController;
class StationQueueRuntime;
class StationRemoteDatasource;
class StationRepositoryImpl;
class StationStopPolicy;

// What the paired device plays by itself: the station it follows (its day, block by block, from the
// station clock) and its own weekly schedule (the stored copy, the service's newer copies, the
// evaluator that switches channels minute by minute and the pre-download of the scheduled audio).
// Part of the device scope, built after the player; start() sets it going.
class DeviceProgramme {
public:
    struct Inputs {
        ProcessScope &process;
        const DeviceRuntimeScope &runtime;
        // Stations and schedules: the process's general transport for the single player, the
        // device's own in a runtime.
        ApiTransport &rpcTransport;
        DevicePlayer &player;
        // A runtime's own token (its schedule identity); null for the single player, whose identity
        // follows the process's pairing record and token.
        const DeviceScopeRuntimeParts *runtimeParts = nullptr;
    };

    explicit DeviceProgramme(Inputs inputs);
    DeviceProgramme(const DeviceProgramme &) = delete;
    DeviceProgramme &operator=(const DeviceProgramme &) = delete;
    ~DeviceProgramme();

    // Starts the station controller (which restores the stored station on the next turn of the
    // loop), builds the own schedule for the current identity and starts the evaluator.
    void start();

    StationPlaybackController &stations() const { return *m_stations; }
    StationQueueRuntime &stationRuntime() const { return *m_stationRuntime; }
    StationPlayAttributionLog &stationAttribution() const { return *m_attribution; }
    StationRepositoryImpl &stationRepository() const { return *m_stationRepository; }
    SharedPrefsStationDayStore &stationDays() const { return *m_stationDays; }
    StationPlaybackPrefetchController &stationPrefetch() const { return *m_stationPrefetch; }

    OwnSchedule &ownSchedule() const { return *m_ownSchedule; }
    LocalScheduleEvaluator &scheduleEvaluator() const { return *m_evaluator; }
    ScheduleRepository &scheduleRepository() const { return *m_scheduleRepository; }
    ScheduledChannelsPrefetcher &scheduledChannels() const { return *m_scheduledChannels; }
    SharedPrefsOwnScheduleStore &scheduleStore() const { return *m_scheduleStore; }
    // Null until the player's cache has loaded.
    const std::shared_ptr<ScheduleAudioPredownloader> &scheduleAudio() const { return m_scheduleAudio; }

    // Stops the evaluator, the station controller and the schedule's pre-download; the player is
    // still up meanwhile, and afterwards nothing here reaches it. Called once.
    Task<> shutdown();

private:
    class DeferredScheduleAudio;
    class StationDayClearer;

    Task<> attachScheduleAudio();

    ProcessScope &m_process;
    const DeviceRuntimeScope &m_runtime;
    DevicePlayer &m_player;
    ScopedAppLogger m_logger;

    // Stations.
    std::unique_ptr<StationRemoteDatasource> m_stationRemote;
    std::unique_ptr<StationRepositoryImpl> m_stationRepository;
    // Shared with a purge of the schedule's records in flight, which may outlive the programme.
    std::shared_ptr<SharedPrefsStationDayStore> m_stationDays;
    std::unique_ptr<StationPlaybackCache> m_stationCache;
    std::unique_ptr<StationPlaybackLoader> m_stationLoader;
    std::unique_ptr<StationDayPrefetcher> m_stationWarmer;
    std::unique_ptr<StationPlaybackPrefetchController> m_stationPrefetch;
    std::unique_ptr<StationPlayAttributionLog> m_attribution;
    std::unique_ptr<NowPlayingStationPlayer> m_stationPlayer;
    std::unique_ptr<StationStopPolicy> m_stopPolicy;
    std::unique_ptr<StationQueueRuntime> m_stationRuntime;
    std::unique_ptr<StationPlaybackController> m_stations;

    // The own schedule.
    std::unique_ptr<ScheduleIdentitySource> m_identity;
    // The single player's identity as it changes with the pairing record and token; null in a
    // runtime, whose identity is fixed.
    ControllerScheduleIdentity *m_followedIdentity = nullptr;
    // The three holders of the schedule's records: shared with a purge in flight, which finishes
    // when the pairing's end destroys the programme meanwhile.
    std::shared_ptr<SharedPrefsOwnScheduleStore> m_scheduleStore;
    std::shared_ptr<StationDayClearer> m_stationDayClearer;
    std::shared_ptr<ScheduledChannelsPrefetcher> m_scheduledChannels;
    std::unique_ptr<ScheduleRepository> m_scheduleRepository;
    std::unique_ptr<DeferredScheduleAudio> m_audioPort;
    std::unique_ptr<OwnSchedule> m_ownSchedule;
    std::unique_ptr<LocalScheduleEvaluator> m_evaluator;
    // Shared with its running job; built once the player's cache has loaded.
    std::shared_ptr<ScheduleAudioPredownloader> m_scheduleAudio;

    bool m_shutDown = false;
    // Scopes the signal connections: gone first, at shutdown or destruction.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
