#pragma once

// The coordinator's view of the host's roster over the playback host controller: each device
// runtime the controller built is watched through one handle that tells of its state changes.

#include "core/async/value_notifier.h"
#include "features/playback_host/coordinator/host_coordinator_ports.h"
#include "features/playback_host/runtime/playback_host_controller.h"
#include "features/player/domain/player_volume.h"

#include <QPointer>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace qavi {

// One device runtime as the coordinator watches it. It never keeps the runtime alive: the roster
// entry does while the runtime is the device's current one, and a retry while it shuts down. Once
// the runtime is gone (with its scope, transports and engine) the handle answers as for a stopped
// runtime, with the revocation it last saw.
class DeviceRuntimeWatchHandle final : public HostDeviceRuntimeHandle {
    Q_OBJECT

public:
    explicit DeviceRuntimeWatchHandle(std::shared_ptr<DeviceRuntime> runtime, QObject *parent = nullptr);

    DeviceRuntimeState state() const override;
    bool isRevoked() const override;
    // Read from the runtime's container while it is ready and plays through a player.
    std::optional<OutputRouteRecoveryState> outputRouteRecovery() const override;
    Task<bool> startWhenEngineReady(CancellationToken abandoned) override;
    void outputRouteRestored() override;
    std::shared_ptr<DeviceRuntime> deviceRuntime() const override { return m_runtime.lock(); }
    // The ready runtime's device scope, or null.
    DeviceScope *container() const override;
    bool isPlayingSteadily() const override;
    void togglePlay() override;
    // Read from the runtime's container while it is ready; none (not playing) otherwise.
    std::optional<QString> nowPlayingTitle() const override;
    std::optional<double> volumeLevel() const override;
    bool isMuted() const override;
    bool isPlaying() const override;
    // The runtime while anyone else keeps it; null once it is gone.
    std::shared_ptr<DeviceRuntime> runtime() const { return m_runtime.lock(); }
    const QString &deviceId() const { return m_deviceId; }
    // The runtime is gone.
    bool isReleased() const { return m_runtime.expired(); }

private:
    // Follows the player's output route recovery record once the runtime is ready.
    void followPlayback();
    // Tells of every change of the player's title, playing or volume while the runtime is ready;
    // lets go of the player once the runtime is no longer ready.
    void followPresentation();
    // Tells of a player change only when what the row shows changed (a playing player's position
    // moves all the time; the row does not show it).
    void onPlayerChanged();

    // What the row showed last: title, playing, volume level, muted.
    using Shown = std::tuple<std::optional<QString>, bool, std::optional<double>, bool>;
    Shown shown() const;
    std::optional<Shown> m_shown;
    std::optional<PlayerVolume> playerVolume() const;

    // Reads the runtime's container while the runtime is there and ready.
    template<typename Read>
    auto readPlayback(Read &&read) const;

    std::weak_ptr<DeviceRuntime> m_runtime;
    QString m_deviceId;
    // What the runtime last told, kept for when it is gone.
    bool m_revoked = false;
    // The record followed; it goes with the container's services.
    QPointer<const ValueNotifierBase> m_followed;
    // The connections to the player's now-playing value and volume; empty while not followed.
    std::vector<QMetaObject::Connection> m_presentation;
};

class PlaybackHostControllerRoster final : public HostRoster {
public:
    explicit PlaybackHostControllerRoster(std::unique_ptr<PlaybackHostController> controller);
    ~PlaybackHostControllerRoster() override;

    const HostManifest &manifest() const override { return m_controller->manifest(); }
    std::vector<HostRosterEntry> roster() const override;
    void applyCommittedManifest(std::vector<DeviceRuntimeDescriptor> descriptors, HostManifest manifest) override;
    Task<HostRosterEntry> startDevice(QString deviceId) override;
    Task<HostRosterEntry> retryRuntime(QString deviceId, DeviceRuntimeStartReason reason) override;
    Task<> shutdownDevice(QString deviceId) override;

    PlaybackHostController &controller() const { return *m_controller; }

private:
    HostRosterEntry view(const DeviceRuntimeRosterEntry &entry) const;
    HostDeviceRuntimeHandle *handleFor(const std::shared_ptr<DeviceRuntime> &runtime) const;

    // Drops the handles of runtimes that are gone, of this device or of one no longer in the
    // roster. Only where no watch of them can be left: the coordinator lets go of a device's watch
    // before it starts or retries it, and of a removed device's once the manifest let it go.
    void releaseGoneHandles(const QString &deviceId);

    std::unique_ptr<PlaybackHostController> m_controller;
    // One handle per runtime the controller built, so a watch stays valid after a retry until the
    // device is started or retried again. Keyed by the runtime's ownership, which no later runtime
    // can share even once this one is gone.
    mutable std::map<std::weak_ptr<DeviceRuntime>, std::unique_ptr<DeviceRuntimeWatchHandle>, std::owner_less<>>
        m_handles;
};

// Builds the roster over a new controller with the host's services and runtime factory.
HostControllerFactory playbackHostControllerFactory(HostServices services, DeviceRuntimeFactory runtimeFactory);

} // namespace qavi
