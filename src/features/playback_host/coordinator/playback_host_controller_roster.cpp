/*
 * Presents the controller's device runtimes to the coordinator as handles that hold them weakly. A
 * runtime's state change refreshes the remembered revocation, is passed on, and then attaches the
 * handle to the player's recovery record and presentation values, or detaches it from the latter.
 * Reads of the player go through readPlayback, which gives an empty result when the runtime is
 * gone or not ready. The roster creates a handle when a runtime is first viewed and drops it in a
 * start or retry after that runtime has gone.
 */
#include "features/playback_host/coordinator/playback_host_controller_roster.h"

#include "features/playback_host/runtime/device_runtime.h"
#include "features/playback_host/runtime/device_runtime_playback.h"

namespace qavi {

// The runtime must not be null, as the initializers already read from it; handleFor checks that
// before it creates a handle.
DeviceRuntimeWatchHandle::DeviceRuntimeWatchHandle(std::shared_ptr<DeviceRuntime> runtime, QObject *parent)
    : HostDeviceRuntimeHandle(parent), m_runtime(runtime), m_deviceId(runtime->deviceId()),
      m_revoked(runtime->isRevoked())
{
    // The notifier lives in the runtime: these connections end with it.
    const ValueNotifierBase *state = &runtime->state();
    // Qt calls slots in the order they were connected, so this one comes first: a listener of
    // stateChanged then finds m_revoked already up to date.
    connect(state, &ValueNotifierBase::changed, this, [this] {
        if (const std::shared_ptr<DeviceRuntime> runtime = m_runtime.lock())
            m_revoked = runtime->isRevoked();
    });
    connect(state, &ValueNotifierBase::changed, this, &HostDeviceRuntimeHandle::stateChanged);
    connect(state, &ValueNotifierBase::changed, this, &DeviceRuntimeWatchHandle::followPlayback);
    connect(state, &ValueNotifierBase::changed, this, &DeviceRuntimeWatchHandle::followPresentation);
    // The runtime may already be ready when the handle is made, with no further state change to
    // come, so both are tried once by hand.
    followPlayback();
    followPresentation();
}

// The result has two layers. The outer one is empty when there was no ready player to read; the
// inner one is the player's own answer, which may itself be null, as with the recovery record.
// Callers that read such a value have to test both.
template<typename Read>
auto DeviceRuntimeWatchHandle::readPlayback(Read &&read) const
{
    // The locked pointer keeps the runtime alive while the read runs.
    const std::shared_ptr<DeviceRuntime> runtime = m_runtime.lock();
    using Result = decltype(runtime->readIfReady<DeviceRuntimePlayback>(std::forward<Read>(read)));
    if (!runtime)
        return Result();
    return runtime->readIfReady<DeviceRuntimePlayback>(std::forward<Read>(read));
}

// Whether m_presentation is empty serves as the state here: empty means detached, filled means
// attached. Each branch acts only when readiness and that state disagree, so repeated state
// changes neither connect twice nor announce the same loss twice.
void DeviceRuntimeWatchHandle::followPresentation()
{
    const std::shared_ptr<DeviceRuntime> runtime = m_runtime.lock();
    const bool ready = runtime && std::holds_alternative<DeviceRuntimeReady>(runtime->currentState());
    if (!ready) {
        if (m_presentation.empty())
            return;
        // The values may outlive readiness while the runtime shuts down, so they are disconnected
        // explicitly. Disconnecting a connection whose sender is already gone does no harm.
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
    const auto sources =
        readPlayback([](DeviceRuntimePlayback &playback) { return playback.presentationSources(); });
    // Nothing is recorded here, so the next state change tries again.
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
    // The order must match the Shown tuple. Swapping playing and muted would still compile, since
    // both are bool.
    return {nowPlayingTitle(), isPlaying(), volumeLevel(), isMuted()};
}

void DeviceRuntimeWatchHandle::onPlayerChanged()
{
    Shown now = shown();
    // For example, a player at the same title, playing, level 0.5 and unmuted gives an equal tuple
    // when just its position moves, and nothing is sent. Muting it changes the fourth element, and
    // the signal goes out.
    if (m_shown == now)
        return;
    // Stored before the signal, so a listener that causes another player change is compared with
    // the new values.
    m_shown = std::move(now);
    Q_EMIT presentationChanged();
}

std::optional<PlayerVolume> DeviceRuntimeWatchHandle::playerVolume() const
{
    const auto volume = readPlayback([](DeviceRuntimePlayback &playback) { return playback.volume(); });
    if (!volume)
        return std::nullopt;
    return *volume;
}

std::optional<QString> DeviceRuntimeWatchHandle::nowPlayingTitle() const
{
    const auto title = readPlayback([](DeviceRuntimePlayback &playback) { return playback.nowPlayingTitle(); });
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
    // An unreadable volume counts as not muted.
    return volume && volume->muted;
}

bool DeviceRuntimeWatchHandle::isPlaying() const
{
    return readPlayback([](DeviceRuntimePlayback &playback) { return playback.isPlaying(); }).value_or(false);
}

void DeviceRuntimeWatchHandle::followPlayback()
{
    // m_followed turns null by itself when the record is destroyed, so a later state change can
    // follow a new record. While the record lives, this test prevents a second connection, which
    // would report each change twice.
    if (m_followed)
        return;
    const auto record =
        readPlayback([](DeviceRuntimePlayback &playback) { return playback.outputRouteRecovery(); });
    if (!record || !*record)
        return;
    m_followed = *record;
    connect(*record, &ValueNotifierBase::changed, this, &HostDeviceRuntimeHandle::outputRouteRecoveryChanged);
}

std::optional<OutputRouteRecoveryState> DeviceRuntimeWatchHandle::outputRouteRecovery() const
{
    const auto record =
        readPlayback([](DeviceRuntimePlayback &playback) { return playback.outputRouteRecovery(); });
    if (!record || !*record)
        return std::nullopt;
    return (*record)->value();
}

Task<bool> DeviceRuntimeWatchHandle::startWhenEngineReady(CancellationToken abandoned)
{
    // The runtime stays alive while its player starts.
    const std::shared_ptr<DeviceRuntime> runtime = m_runtime.lock();
    // The pointer is null in three cases: the runtime is gone, it is not ready, or its container
    // does not play through a player. They give false, the same answer as a player that did not
    // start.
    auto *playback = runtime ? dynamic_cast<DeviceRuntimePlayback *>(runtime->containerIfReady()) : nullptr;
    if (!playback)
        co_return false;
    const bool started = co_await playback->startWhenEngineReady(std::move(abandoned));
    co_return started;
}

void DeviceRuntimeWatchHandle::outputRouteRestored()
{
    // The returned true merely gives the read a value to carry and is discarded. On a runtime that
    // is not ready the call does nothing and reports nothing.
    readPlayback([](DeviceRuntimePlayback &playback) {
        playback.outputRouteRestored();
        return true;
    });
}

DeviceScope *DeviceRuntimeWatchHandle::container() const
{
    const std::shared_ptr<DeviceRuntime> runtime = m_runtime.lock();
    DeviceRuntimeContainer *container = runtime ? runtime->containerIfReady() : nullptr;
    // The scope is a plain pointer and the lock ends with this call, so whoever uses it needs
    // something else that keeps the runtime alive.
    return container ? container->deviceScope() : nullptr;
}

DeviceRuntimeState DeviceRuntimeWatchHandle::state() const
{
    const std::shared_ptr<DeviceRuntime> runtime = m_runtime.lock();
    // A runtime is let go of only once it has stopped, or when it never ran.
    return runtime ? runtime->currentState() : DeviceRuntimeState(DeviceRuntimeStopped{});
}

bool DeviceRuntimeWatchHandle::isRevoked() const
{
    const std::shared_ptr<DeviceRuntime> runtime = m_runtime.lock();
    // A living runtime is asked directly; the remembered value serves only once it is gone.
    return runtime ? runtime->isRevoked() : m_revoked;
}

bool DeviceRuntimeWatchHandle::isPlayingSteadily() const
{
    return readPlayback([](DeviceRuntimePlayback &playback) { return playback.isPlayingSteadily(); })
        .value_or(false);
}

void DeviceRuntimeWatchHandle::togglePlay()
{
    readPlayback([](DeviceRuntimePlayback &playback) {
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
    // Looking up a runtime adds an empty slot when there is none, which is why the map is mutable
    // in this const method. Later calls for the same runtime return the same handle, so
    // connections made to it survive repeated roster() calls.
    auto &handle = m_handles[runtime];
    if (!handle)
        handle = std::make_unique<DeviceRuntimeWatchHandle>(runtime);
    return handle.get();
}

void PlaybackHostControllerRoster::releaseGoneHandles(const QString &deviceId)
{
    // A handle whose runtime still lives stays, whatever its device. Say A is being started and
    // the runtimes of A, B and C are gone: A's handle is dropped, B's stays while B is in the
    // roster, and C's is dropped if C is no longer there.
    std::erase_if(m_handles, [this, &deviceId](const auto &entry) {
        const DeviceRuntimeWatchHandle &handle = *entry.second;
        return handle.isReleased() && (handle.deviceId() == deviceId || !m_controller->entry(handle.deviceId()));
    });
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
    // This has to precede the start: it reads the device id, which the next statement moves away.
    releaseGoneHandles(deviceId);
    const std::shared_ptr<const DeviceRuntimeRosterEntry> entry = co_await m_controller->startDevice(std::move(deviceId));
    co_return view(*entry);
}

Task<HostRosterEntry> PlaybackHostControllerRoster::retryRuntime(QString deviceId, DeviceRuntimeStartReason reason)
{
    // If something still holds the old runtime, its handle is not released yet and stays beside
    // the new one until a later start or retry clears it.
    releaseGoneHandles(deviceId);
    const std::shared_ptr<const DeviceRuntimeRosterEntry> entry = co_await m_controller->retryRuntime(deviceId, reason);
    co_return view(*entry);
}

Task<> PlaybackHostControllerRoster::shutdownDevice(QString deviceId)
{
    co_await m_controller->shutdownDevice(std::move(deviceId));
}

HostControllerFactory playbackHostControllerFactory(HostServices services, DeviceRuntimeFactory runtimeFactory)
{
    // The services and runtime factory are copied into each controller and stay intact in the
    // function, so it can be called again. The manifest and descriptors belong to one call and are
    // moved.
    return [services = std::move(services), runtimeFactory = std::move(runtimeFactory)](
               HostManifest manifest, std::vector<DeviceRuntimeDescriptor> descriptors) -> std::unique_ptr<HostRoster> {
        return std::make_unique<PlaybackHostControllerRoster>(std::make_unique<PlaybackHostController>(
            std::move(manifest), std::move(descriptors), services, runtimeFactory));
    };
}

} // namespace qavi
