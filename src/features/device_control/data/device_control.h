#pragma once

#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "core/async/task.h"
#include "core/async/value_notifier.h"
#include "core/logging/app_logger.h"
#include "features/device_control/data/remote_command_dispatch.h"
#include "features/device_control/data/support_command_executor.h"
#include "features/device_control/domain/device_state.h"
#include "features/device_control/domain/support_audio_maintenance.h"
#include "features/support/domain/support_session.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class LiveLogSession;
class NowPlayingController;
class SupportPlaybackLifecycle;
class SupportSessionController;
class TelemetryConsentReporter;

// The banner the shell shows after a takeover by the venue's head office; none means no banner.
struct RemoteControlState {
    std::optional<QString> takeoverMessage;
    bool operator==(const RemoteControlState &) const = default;
};

// The live side of a paired player: holds the gateway's command stream open, publishes the
// player's state (at once, every 15 s and on every material change), hands each remote command to
// the one handler, keeps the support command executor's admission in step with the support
// session, and closes support's hold on playback for a local override. One per device token.
class DeviceControl final : public QObject, public SupportAudioMaintenancePort {
    Q_OBJECT
public:
    static constexpr Duration kReconciliationLimit = std::chrono::seconds(5);

    using CommandListener = std::function<void(const music::v1::DeviceCommand &)>;
    using ConnectedCallback = std::function<void()>;

    struct Dependencies {
        const Clock *clock = nullptr;
        Scheduler *scheduler = nullptr;
        QString clientInstanceId;

        // The gateway: listen once, stop (and wait for the stream's release), publish a state.
        std::function<void(CommandListener, ConnectedCallback)> listen;
        std::function<Task<>()> stopListening;
        std::function<void(music::v1::DeviceState)> publishState;

        NowPlayingController *player = nullptr;
        // The engine's volume (0 to 1), none while no engine runs; a throw counts as none.
        std::function<std::optional<double>()> engineVolume;
        // The station the player follows, none without one.
        std::function<std::optional<DeviceStateStation>()> station;

        SupportSessionController *support = nullptr;
        SupportPlaybackLifecycle *lifecycle = nullptr;
        SupportServerClock *serverClock = nullptr;
        SupportSessionGateway *supportGateway = nullptr;
        LiveLogSession *liveLog = nullptr;
        TelemetryConsentReporter *consentReporter = nullptr;

        // The direct commands other than the player's, and the support actions beyond playback.
        DirectCommandTargets direct;
        std::function<Task<SupportActionOutcome>(QString stationId)> playStationForSupport;
        // A temporary diagnostic run for the session until its expiry; none without diagnostics.
        std::function<Task<SupportActionOutcome>(QString sessionId, UtcTime expiresAt)> supportDiagnostics;
        // Drops the temporary diagnostic runs of a support session whose lease ended.
        std::function<Task<>(QString sessionId)> purgeSupportDiagnostics;

        // What a new gateway stream restarts, in this order, after the consent report: the own
        // schedule's refresh, the station's reconcile, the prefetchers, the connectivity epoch,
        // the station's connectivity hook. The player's own hook runs last.
        std::vector<std::function<void()>> onStreamEstablished;
    };

    DeviceControl(Dependencies dependencies, ScopedAppLogger logger, QObject *parent = nullptr);
    ~DeviceControl() override;

    // Starts the command stream, the listeners, the heartbeat and the first reconciliation, and
    // publishes the state at once.
    void start();
    // Stops everything started; with `unpairing`, a running support session ends first (access
    // never outlives the pairing). A second call finds nothing to stop.
    Task<> closeRuntimeStreams(bool unpairing = false);
    // The device token was replaced by another one: tears down as closeRuntimeStreams() does
    // (ending no support session), awaits `releaseStream` (the old stream's release), then starts
    // afresh: a new command stream, reconciliation, heartbeat and publication, and no takeover
    // message. Does nothing before start() or after closeRuntimeStreams(); a closeRuntimeStreams()
    // while it runs leaves it stopped.
    Task<> rebuild(std::function<Task<>()> releaseStream);

    const ValueNotifier<RemoteControlState> &remoteControlState() const { return m_remoteState; }
    void dismissTakeover() { m_remoteState.set(RemoteControlState{}); }

    // Something published changed: the player's options or the station state.
    void notifyStateChanged() { publish(); }
    void notifyVolumeChanged();

    Task<SupportAudioMaintenanceSnapshot> closeAndDrainForLocalOverride() override;
    void reopenForFutureSessions() override;
    // A local playback action waits for this while a support session holds the player.
    Task<> prepareLocalOverride();

    // The handler of one gateway command (public for the stream and for tests).
    Task<> handleCommand(music::v1::DeviceCommand command);
    // The first frame of every gateway stream.
    void onStreamConnected();

    SupportCommandExecutor *executor() const { return m_executor.get(); }
    bool isReconciled() const { return m_reconciled; }
    const std::optional<music::v1::DeviceState> &lastPublished() const;

private:
    music::v1::DeviceState buildState() const;
    // The engine's volume; none without an engine or when it cannot be read.
    std::optional<double> engineVolume() const;
    void publish(bool heartbeat = false);
    void startReconciliation();
    Task<> reconcile(qint64 generation);
    void onSupportStateChanged();
    Task<SupportAudioMaintenanceSnapshot> runLocalOverrideDrain();
    Task<> teardown(bool unpairing);
    void buildExecutorAndHandler();
    Task<SupportActionOutcome> startSupportLiveLog(Duration duration);

    Dependencies m_deps;
    ScopedAppLogger m_logger;
    ValueNotifier<RemoteControlState> m_remoteState;
    std::unique_ptr<class DeviceStatePublisher> m_publisher;
    std::unique_ptr<SupportCommandExecutor> m_executor;
    std::unique_ptr<RemoteCommandHandler> m_handler;
    std::optional<SupportSessionState> m_lastSupportState;
    std::optional<SharedTask<void>> m_reconciliation;
    std::optional<SharedTask<SupportAudioMaintenanceSnapshot>> m_localOverrideDrain;
    qint64 m_generation = 0;
    bool m_reconciled = false;
    bool m_reopenAllowed = true;
    bool m_started = false;
    bool m_closed = false;
    // closeRuntimeStreams() ran: no rebuild starts anything again.
    bool m_closedForGood = false;
    // The service's clock when the device has no support sessions: never observed, so support
    // commands are refused without one.
    std::unique_ptr<SupportServerClock> m_ownServerClock;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
