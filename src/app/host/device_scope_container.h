#pragma once

#include "features/playback_host/runtime/device_runtime_container.h"
#include "features/playback_host/runtime/device_runtime_playback.h"

#include <memory>

namespace qavi {

class DeviceScope;

// The container of one device runtime of the playback host: the device's scope with its own
// credentials, output and media-session binding. The runtime's shutdown stops the scope's
// playback, reporting and streams stage by stage through the handles; disposal stops what is left
// in the scope's own order and destroys it.
class DeviceScopeContainer final : public DeviceRuntimeContainer, public DeviceRuntimePlayback {
public:
    explicit DeviceScopeContainer(std::unique_ptr<DeviceScope> scope);
    ~DeviceScopeContainer() override;

    // The device's scope; null once disposed.
    DeviceScope *scope() const { return m_scope.get(); }
    // Expires with the container: what borrows it (the runtime's handles, the output rebind's
    // admission, which a move in flight may hold after the runtime is gone) checks it first.
    std::weak_ptr<const void> life() const { return m_life; }
    DeviceScope *deviceScope() const override { return m_scope.get(); }

    // Stops what the scope still runs (its members' shutdown, in the scope's order) and destroys
    // it. Later calls do nothing.
    Task<> dispose() override;

    // The player's output route recovery record; null once disposed.
    const ValueNotifier<OutputRouteRecoveryState> *outputRouteRecovery() const override;
    // The player's start once its engine is ready; false once disposed.
    Task<bool> startWhenEngineReady(CancellationToken abandoned) override;
    void outputRouteRestored() override;

    // The device's now-playing controller, while the scope exists.
    bool isPlayingSteadily() const override;
    void togglePlay() override;
    std::optional<QString> nowPlayingTitle() const override;
    bool isPlaying() const override;
    std::optional<PlayerVolume> volume() const override;
    // The now-playing controller's settled value and the volume controller.
    std::vector<const ValueNotifierBase *> presentationSources() const override;

private:
    std::unique_ptr<DeviceScope> m_scope;
    bool m_disposing = false;
    std::shared_ptr<const int> m_life = std::make_shared<const int>(0);
};

} // namespace qavi
