/*
 * Ties the Linux platform handlers to the channel registry for the lifetime of one object. The
 * constructor takes each handler passed in or makes the default one, then registers a lambda that
 * holds only a raw pointer to it, so the destructor must clear these registrations before the
 * members are destroyed. Output changes travel the other way, from the watch through the
 * registry's sendEvent() to the channel's listeners.
 */
#include "core/platform/linux_platform_channels.h"

namespace qavi {

LinuxPlatformChannels::LinuxPlatformChannels(MethodChannelRegistry &registry, Handlers handlers)
    : m_registry(registry),
      m_outputWatch(handlers.audioOutput ? nullptr : std::make_unique<AudioOutputWatch>([&registry] {
          registry.sendEvent(channels::kAudioOutput.toString(), AudioOutputChannelHandler::kOutputsChanged.toString());
      })),
      m_audioOutput(handlers.audioOutput ? std::move(handlers.audioOutput)
                                         : std::make_unique<AudioOutputChannelHandler>()),
      m_osAutostart(handlers.osAutostart ? std::move(handlers.osAutostart)
                                         : std::make_unique<OsAutostartChannelHandler>()),
      m_recoveryKey(handlers.recoveryKey ? std::move(handlers.recoveryKey)
                                         : std::make_unique<RecoveryKeyChannelHandler>())
{
    if (handlers.keepAliveInhibitor) {
        m_keepAlive = std::make_unique<KeepAliveChannelHandler>(std::move(handlers.keepAliveInhibitor));
        m_registry.setHandler(channels::kKeepAlive.toString(),
                              [handler = m_keepAlive.get()](MethodCall call) { return handler->handle(std::move(call)); });
    }
    m_registry.setHandler(channels::kAudioOutput.toString(),
                          [handler = m_audioOutput.get()](MethodCall call) { return handler->handle(std::move(call)); });
    m_registry.setHandler(channels::kOsAutostart.toString(),
                          [handler = m_osAutostart.get()](MethodCall call) { return handler->handle(std::move(call)); });
    m_registry.setHandler(channels::kRecoveryKey.toString(),
                          [handler = m_recoveryKey.get()](MethodCall call) { return handler->handle(std::move(call)); });
}

LinuxPlatformChannels::~LinuxPlatformChannels()
{
    // The watch goes first: its callback sends events through the registry, which is about to lose
    // the handlers.
    m_outputWatch.reset();
    // An empty handler removes the registration, so a later call gets "not implemented" instead of
    // reaching a dangling pointer.
    m_registry.setHandler(channels::kRecoveryKey.toString(), {});
    m_registry.setHandler(channels::kOsAutostart.toString(), {});
    m_registry.setHandler(channels::kAudioOutput.toString(), {});
    // Cleared only if registered here; otherwise a handler registered elsewhere under this name
    // would be lost.
    if (m_keepAlive)
        m_registry.setHandler(channels::kKeepAlive.toString(), {});
}

} // namespace qavi
