#pragma once

#include "core/platform/audio_output_channel_handler.h"
#include "core/platform/keep_alive_channel_handler.h"
#include "core/platform/os_autostart_channel_handler.h"
#include "core/platform/recovery_key_channel_handler.h"

#include <memory>

namespace qavi {

// The program's platform side: the Linux handlers of the keep-alive, audio-output,
// launch-at-login and recovery-key channels, registered in the registry for as long as this
// object lives.
class LinuxPlatformChannels {
public:
    struct Handlers {
        // The idle-sleep lock; without one the keep-alive channel stays unanswered ("not
        // implemented"), which the application logs and carries on from.
        KeepAliveChannelHandler::Inhibitor keepAliveInhibitor;
        // Replacements for tests; none: the Linux defaults.
        std::unique_ptr<AudioOutputChannelHandler> audioOutput;
        std::unique_ptr<OsAutostartChannelHandler> osAutostart;
        std::unique_ptr<RecoveryKeyChannelHandler> recoveryKey;
    };

    // Borrows `registry`, which outlives this object.
    LinuxPlatformChannels(MethodChannelRegistry &registry, Handlers handlers);
    LinuxPlatformChannels(const LinuxPlatformChannels &) = delete;
    LinuxPlatformChannels &operator=(const LinuxPlatformChannels &) = delete;
    ~LinuxPlatformChannels();

private:
    MethodChannelRegistry &m_registry;
    std::unique_ptr<KeepAliveChannelHandler> m_keepAlive;
    // Tells the audio-output channel's listeners when the outputs change (the Linux handler's
    // only). Before the handler: built while the handlers still say whether it is replaced.
    std::unique_ptr<AudioOutputWatch> m_outputWatch;
    std::unique_ptr<AudioOutputChannelHandler> m_audioOutput;
    std::unique_ptr<OsAutostartChannelHandler> m_osAutostart;
    std::unique_ptr<RecoveryKeyChannelHandler> m_recoveryKey;
};

} // namespace qavi
