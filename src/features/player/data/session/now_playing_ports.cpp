/*
 * Binds the controller's ports to the device's real services by plain forwarding; the ports hold
 * references or pointers and own none of the services, so those must outlive the ports and any
 * task still running through them.
 */
#include "features/player/data/session/now_playing_ports.h"

#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/output/audio_output_platform.h"
#include "features/player/data/persistence/playback_queue_recorder.h"
#include "features/player/data/session/playback_session_controller.h"

namespace qavi {

Task<PlaybackSlotAdmission> SessionControllerSlotPort::ensureSlot(QString channelId)
{
    co_return co_await m_controller.ensureSlot(std::move(channelId));
}

Task<> SessionControllerSlotPort::end()
{
    co_await m_controller.end();
}

std::optional<QString> SessionControllerSlotPort::heldSessionId() const
{
    return m_controller.heldSessionId();
}

AudioOutputStatus MonitorAudioOutputPort::status() const
{
    return m_monitor.value();
}

Task<AudioOutputStatus> MonitorAudioOutputPort::check(AudioOutputCheckReason reason)
{
    co_return co_await m_monitor.check(reason);
}

std::function<void()> MonitorAudioOutputPort::watchChanges(std::function<void()> changed)
{
    // Without a platform `changed` is dropped and never called, and the returned function is
    // empty, so a caller has to test it before calling it to stop watching.
    if (!m_platform)
        return {};
    return m_platform->watchChanges(std::move(changed));
}

void PersistedSelectionPort::clear()
{
    m_resume.clear();
    // The recorder clears the queue store, and forgets what it last wrote.
    m_recorder.clear();
}

} // namespace qavi
