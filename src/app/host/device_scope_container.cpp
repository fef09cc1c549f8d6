/*
 * Owns a device scope and forwards the runtime's playback questions and commands to its player.
 * Each forwarding method first checks that the scope exists and that disposal has not begun, and
 * otherwise gives an empty answer or does nothing. Disposal therefore cuts off these methods at
 * its start, while scope() still returns the scope until its shutdown has finished.
 */
#include "app/host/device_scope_container.h"

#include "app/scope/device_player.h"
#include "app/scope/device_scope.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/volume/volume_controller.h"

namespace qavi {

DeviceScopeContainer::DeviceScopeContainer(std::unique_ptr<DeviceScope> scope) : m_scope(std::move(scope)) {}

// Defined here because destroying the unique_ptr needs the complete DeviceScope, which the header
// only forward-declares. It does not run the scope's asynchronous shutdown; dispose() does.
DeviceScopeContainer::~DeviceScopeContainer() = default;

Task<> DeviceScopeContainer::dispose()
{
    // A call made while another disposal is running returns at once and does not wait for it, so
    // its completion does not mean the scope is gone.
    if (m_disposing || !m_scope)
        co_return;
    // Set before the first suspension, so that calls arriving while the shutdown is awaited
    // already find the container closed.
    m_disposing = true;
    // Carries a shutdown failure past the reset below, so the scope is destroyed first and the
    // caller still receives the exception.
    std::exception_ptr failure;
    try {
        auto stopping = m_scope->shutdown();
        co_await std::move(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    // Gone also when a member failed to stop: the runtime records the failure, and nothing may
    // reach the scope any more.
    m_scope.reset();
    if (failure)
        std::rethrow_exception(failure);
}

const ValueNotifier<OutputRouteRecoveryState> *DeviceScopeContainer::outputRouteRecovery() const
{
    if (!m_scope || m_disposing)
        return nullptr;
    return &m_scope->player().routeRecovery();
}

Task<bool> DeviceScopeContainer::startWhenEngineReady(CancellationToken abandoned)
{
    if (!m_scope || m_disposing)
        co_return false;
    Task<bool> starting = m_scope->player().nowPlaying().startWhenEngineReady(std::move(abandoned));
    // The scope may be disposed during this wait, so nothing after it touches m_scope.
    const bool started = co_await std::move(starting);
    co_return started;
}

void DeviceScopeContainer::outputRouteRestored()
{
    if (m_scope && !m_disposing)
        m_scope->player().nowPlaying().onOutputRouteRestored();
}

bool DeviceScopeContainer::isPlayingSteadily() const
{
    if (!m_scope || m_disposing)
        return false;
    // Steady means a settled value with the intent to play that is neither loading nor failed.
    // With intent playing and processing loading this gives false, while isPlaying() gives true.
    const std::optional<NowPlaying> &settled = m_scope->player().nowPlaying().settled();
    return settled && settled->intent == PlaybackIntent::playing
        && settled->processing != PlaybackProcessingState::loading
        && settled->processing != PlaybackProcessingState::failed;
}

void DeviceScopeContainer::togglePlay()
{
    if (m_scope && !m_disposing)
        m_scope->player().nowPlaying().togglePlay();
}

std::optional<QString> DeviceScopeContainer::nowPlayingTitle() const
{
    if (!m_scope || m_disposing)
        return std::nullopt;
    const std::optional<NowPlaying> &settled = m_scope->player().nowPlaying().settled();
    // No title also when the scope is alive but the controller has no settled value yet.
    if (!settled)
        return std::nullopt;
    return settled->track.title;
}

bool DeviceScopeContainer::isPlaying() const
{
    if (!m_scope || m_disposing)
        return false;
    const std::optional<NowPlaying> &settled = m_scope->player().nowPlaying().settled();
    // Looks at the intent alone, so a track that is still loading or has failed counts as playing
    // here.
    return settled && settled->intent == PlaybackIntent::playing;
}

std::optional<PlayerVolume> DeviceScopeContainer::volume() const
{
    if (!m_scope || m_disposing)
        return std::nullopt;
    return m_scope->player().volume().value();
}

std::vector<const ValueNotifierBase *> DeviceScopeContainer::presentationSources() const
{
    if (!m_scope || m_disposing)
        return {};
    // Borrowed pointers to notifiers reached through the scope's player: they must not be used
    // once the scope is destroyed.
    return {&m_scope->player().nowPlaying().state(), &m_scope->player().volume()};
}

} // namespace qavi
