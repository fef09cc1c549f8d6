#include "features/playback_host/coordinator/playback_host_controller_roster.h"

#include "features/playback_host/runtime/device_runtime.h"
#include "features/playback_host/runtime/device_runtime_playback.h"

namespace qavi {

DeviceRuntimeWatchHandle::DeviceRuntimeWatchHandle(std::shared_ptr<DeviceRuntime> runtime, QObject *parent)
    : HostDeviceRuntimeHandle(parent), m_runtime(std::move(runtime))
{
    connect(&m_runtime->state(), &ValueNotifierBase::changed, this, &HostDeviceRuntimeHandle::stateChanged);
}

DeviceRuntimeState DeviceRuntimeWatchHandle::state() const
{
    return m_runtime->currentState();
}

bool DeviceRuntimeWatchHandle::isRevoked() const
{
    return m_runtime->isRevoked();
}

bool DeviceRuntimeWatchHandle::isPlayingSteadily() const
{
    return m_runtime->readIfReady<DeviceRuntimePlayback>([](DeviceRuntimePlayback &playback) {
                        return playback.isPlayingSteadily();
                    }).value_or(false);
}

void DeviceRuntimeWatchHandle::togglePlay()
{
    m_runtime->readIfReady<DeviceRuntimePlayback>([](DeviceRuntimePlayback &playback) {
        playback.togglePlay();
        return true;
    });
}

PlaybackHostControllerRoster::PlaybackHostControllerRoster(std::unique_ptr<PlaybackHostController> controller)
    : m_controller(std::move(controller))
{
}

PlaybackHostControllerRoster::~PlaybackHostControllerRoster() = default;

HostDeviceRuntimeHandle *PlaybackHostControllerRoster::handleFor(const std::shared_ptr<DeviceRuntime> &runtime) const
{
    if (!runtime)
        return nullptr;
    auto &handle = m_handles[runtime.get()];
    if (!handle)
        handle = std::make_unique<DeviceRuntimeWatchHandle>(runtime);
    return handle.get();
}

HostRosterEntry PlaybackHostControllerRoster::view(const DeviceRuntimeRosterEntry &entry) const
{
    return {entry.descriptor(), entry.state(), handleFor(entry.runtime())};
}

std::vector<HostRosterEntry> PlaybackHostControllerRoster::roster() const
{
    std::vector<HostRosterEntry> entries;
    for (const auto &entry : m_controller->roster())
        entries.push_back(view(*entry));
    return entries;
}

void PlaybackHostControllerRoster::applyCommittedManifest(std::vector<DeviceRuntimeDescriptor> descriptors,
                                                          HostManifest manifest)
{
    m_controller->applyCommittedManifest(std::move(descriptors), std::move(manifest));
}

Task<HostRosterEntry> PlaybackHostControllerRoster::startDevice(QString deviceId)
{
    const std::shared_ptr<const DeviceRuntimeRosterEntry> entry = co_await m_controller->startDevice(std::move(deviceId));
    co_return view(*entry);
}

Task<> PlaybackHostControllerRoster::shutdownDevice(QString deviceId)
{
    Task<> stopping = m_controller->shutdownDevice(std::move(deviceId));
    co_await std::move(stopping);
}

HostControllerFactory playbackHostControllerFactory(HostServices services, DeviceRuntimeFactory runtimeFactory)
{
    return [services = std::move(services), runtimeFactory = std::move(runtimeFactory)](
               HostManifest manifest, std::vector<DeviceRuntimeDescriptor> descriptors) -> std::unique_ptr<HostRoster> {
        return std::make_unique<PlaybackHostControllerRoster>(std::make_unique<PlaybackHostController>(
            std::move(manifest), std::move(descriptors), services, runtimeFactory));
    };
}

} // namespace qavi
