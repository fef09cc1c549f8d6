#include "features/playback_host/coordinator/playback_host_controller_roster.h"

#include "features/playback_host/runtime/device_runtime.h"
#include "features/playback_host/runtime/device_runtime_playback.h"

namespace qavi {

DeviceRuntimeWatchHandle::DeviceRuntimeWatchHandle(std::shared_ptr<DeviceRuntime> runtime, QObject *parent)
    : HostDeviceRuntimeHandle(parent), m_runtime(std::move(runtime))
{
    connect(&m_runtime->state(), &ValueNotifierBase::changed, this, &HostDeviceRuntimeHandle::stateChanged);
    connect(&m_runtime->state(), &ValueNotifierBase::changed, this, &DeviceRuntimeWatchHandle::followPlayback);
    connect(&m_runtime->state(), &ValueNotifierBase::changed, this, &DeviceRuntimeWatchHandle::followPresentation);
    followPlayback();
    followPresentation();
}

void DeviceRuntimeWatchHandle::followPresentation()
{
    const bool ready = std::holds_alternative<DeviceRuntimeReady>(m_runtime->currentState());
    if (!ready) {
        if (m_presentation.empty())
            return;
        for (const QMetaObject::Connection &connection : m_presentation)
            disconnect(connection);
        m_presentation.clear();
        m_shown.reset();
        // The row no longer shows the player's title, playing or volume.
        Q_EMIT presentationChanged();
        return;
    }
    if (!m_presentation.empty())
        return;
    const auto sources = m_runtime->readIfReady<DeviceRuntimePlayback>(
        [](DeviceRuntimePlayback &playback) { return playback.presentationSources(); });
    if (!sources || sources->empty())
        return;
    for (const ValueNotifierBase *source : *sources)
        m_presentation.push_back(
            connect(source, &ValueNotifierBase::changed, this, &DeviceRuntimeWatchHandle::onPlayerChanged));
    // What the row shows now that the player is reachable.
    m_shown = shown();
    Q_EMIT presentationChanged();
}

DeviceRuntimeWatchHandle::Shown DeviceRuntimeWatchHandle::shown() const
{
    return {nowPlayingTitle(), isPlaying(), volumeLevel(), isMuted()};
}

void DeviceRuntimeWatchHandle::onPlayerChanged()
{
    Shown now = shown();
    if (m_shown == now)
        return;
    m_shown = std::move(now);
    Q_EMIT presentationChanged();
}

std::optional<PlayerVolume> DeviceRuntimeWatchHandle::playerVolume() const
{
    const auto volume = m_runtime->readIfReady<DeviceRuntimePlayback>(
        [](DeviceRuntimePlayback &playback) { return playback.volume(); });
    if (!volume)
        return std::nullopt;
    return *volume;
}

std::optional<QString> DeviceRuntimeWatchHandle::nowPlayingTitle() const
{
    const auto title = m_runtime->readIfReady<DeviceRuntimePlayback>(
        [](DeviceRuntimePlayback &playback) { return playback.nowPlayingTitle(); });
    if (!title)
        return std::nullopt;
    return *title;
}

std::optional<double> DeviceRuntimeWatchHandle::volumeLevel() const
{
    const std::optional<PlayerVolume> volume = playerVolume();
    if (!volume)
        return std::nullopt;
    return volume->level;
}

bool DeviceRuntimeWatchHandle::isMuted() const
{
    const std::optional<PlayerVolume> volume = playerVolume();
    return volume && volume->muted;
}

bool DeviceRuntimeWatchHandle::isPlaying() const
{
    return m_runtime->readIfReady<DeviceRuntimePlayback>([](DeviceRuntimePlayback &playback) {
                        return playback.isPlaying();
                    }).value_or(false);
}

void DeviceRuntimeWatchHandle::followPlayback()
{
    if (m_followed)
        return;
    const auto record = m_runtime->readIfReady<DeviceRuntimePlayback>(
        [](DeviceRuntimePlayback &playback) { return playback.outputRouteRecovery(); });
    if (!record || !*record)
        return;
    m_followed = *record;
    connect(*record, &ValueNotifierBase::changed, this, &HostDeviceRuntimeHandle::outputRouteRecoveryChanged);
}

std::optional<OutputRouteRecoveryState> DeviceRuntimeWatchHandle::outputRouteRecovery() const
{
    const auto record = m_runtime->readIfReady<DeviceRuntimePlayback>(
        [](DeviceRuntimePlayback &playback) { return playback.outputRouteRecovery(); });
    if (!record || !*record)
        return std::nullopt;
    return (*record)->value();
}

Task<bool> DeviceRuntimeWatchHandle::startWhenEngineReady(CancellationToken abandoned)
{
    // The runtime stays alive while its player starts.
    const std::shared_ptr<DeviceRuntime> runtime = m_runtime;
    auto *playback = dynamic_cast<DeviceRuntimePlayback *>(runtime->containerIfReady());
    if (!playback)
        co_return false;
    const bool started = co_await playback->startWhenEngineReady(std::move(abandoned));
    co_return started;
}

void DeviceRuntimeWatchHandle::outputRouteRestored()
{
    m_runtime->readIfReady<DeviceRuntimePlayback>([](DeviceRuntimePlayback &playback) {
        playback.outputRouteRestored();
        return true;
    });
}

DeviceScope *DeviceRuntimeWatchHandle::container() const
{
    DeviceRuntimeContainer *container = m_runtime->containerIfReady();
    return container ? container->deviceScope() : nullptr;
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

Task<HostRosterEntry> PlaybackHostControllerRoster::retryRuntime(QString deviceId, DeviceRuntimeStartReason reason)
{
    const std::shared_ptr<const DeviceRuntimeRosterEntry> entry = co_await m_controller->retryRuntime(deviceId, reason);
    co_return view(*entry);
}

Task<> PlaybackHostControllerRoster::shutdownDevice(QString deviceId)
{
    co_await m_controller->shutdownDevice(std::move(deviceId));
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
