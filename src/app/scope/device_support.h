#pragma once

#include "core/async/task.h"
#include "core/logging/app_logger.h"

#include <QString>

#include <memory>

namespace qavi {

class DevicePlayer;
class DeviceProgramme;
class GatewayClient;
class GatewaySupportSessionGateway;
class NowPlayingSupportPlayer;
class OwnScheduleSupportSource;
class ProcessScope;
class SharedPreferencesSupportPlaybackSnapshotStore;
class SupportPlaybackLifecycle;
class SupportPlaybackRestorer;
class SupportPlaybackRuntime;
class SupportServerClock;
class SupportSessionController;
class SupportStationPort;
class DeviceRuntimeScope;

// Support sessions of the paired device: the session controller (the service's lifecycle
// commands, the venue's answer, expiry on the service's clock), the estimate of that clock, and the
// playback side that captures the venue's playback before support takes over and puts it back
// afterwards (the snapshot store, the restorer, the runtime over the player, the station and the
// own schedule, and the lifecycle that holds the schedule evaluator meanwhile). Part of the device
// scope, built after the player and the programme.
class DeviceSupport {
public:
    struct Inputs {
        ProcessScope &process;
        const DeviceRuntimeScope &runtime;
        GatewayClient &gateway;
        DevicePlayer &player;
        DeviceProgramme &programme;
    };

    explicit DeviceSupport(Inputs inputs);
    DeviceSupport(const DeviceSupport &) = delete;
    DeviceSupport &operator=(const DeviceSupport &) = delete;
    ~DeviceSupport();

    SupportSessionController &sessions() const { return *m_sessions; }
    SupportPlaybackLifecycle &lifecycle() const { return *m_lifecycle; }
    SupportPlaybackRestorer &restorer() const { return *m_restorer; }
    SupportServerClock &serverClock() const { return *m_serverClock; }
    GatewaySupportSessionGateway &gateway() const { return *m_gateway; }
    SharedPreferencesSupportPlaybackSnapshotStore &snapshots() const { return *m_snapshots; }
    // The process identity that support's leases and snapshots name.
    const QString &clientInstanceId() const { return m_clientInstanceId; }

    // A support session holds the player (its phase is active or restoring).
    bool holdsPlayer() const;

    // Signing out: a session that holds the player ends now with reason deviceUnpaired (so that
    // nothing later ends it again), its playback snapshot is dropped, and the service is told while
    // it still accepts the device's token. Completes once the service answered; a failure of the
    // call or of the drop reaches the caller. Nothing to do without such a session.
    Task<> endForSignOut();

    // Stops the session controller: its timers stop and nothing it runs acts any more. Called
    // once, after the device control closed its streams and before the player stops.
    void shutdown();

private:
    QString m_clientInstanceId;
    ScopedAppLogger m_logger;
    std::unique_ptr<SupportServerClock> m_serverClock;
    std::unique_ptr<GatewaySupportSessionGateway> m_gateway;
    std::unique_ptr<SharedPreferencesSupportPlaybackSnapshotStore> m_snapshots;
    std::unique_ptr<NowPlayingSupportPlayer> m_player;
    std::unique_ptr<SupportStationPort> m_station;
    std::unique_ptr<OwnScheduleSupportSource> m_schedule;
    std::unique_ptr<SupportPlaybackRuntime> m_runtime;
    std::unique_ptr<SupportPlaybackRestorer> m_restorer;
    std::unique_ptr<SupportPlaybackLifecycle> m_lifecycle;
    std::unique_ptr<SupportSessionController> m_sessions;
    bool m_shutDown = false;
};

} // namespace qavi
