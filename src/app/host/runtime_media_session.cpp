/*
 * Holds one media session binding for a device and makes it on demand. A request gets the live
 * binding or, once that is disposed, a new one under the same device id.
 */
#include "app/host/runtime_media_session.h"

#include "core/logging/app_logger.h"
#include "features/player/data/audio/device_media_session.h"
#include "features/player/data/audio/qavi_audio_handler.h"

namespace qavi {

RuntimeMediaSessionBinding::RuntimeMediaSessionBinding(QaviAudioHandler &handler, QString deviceId)
    : m_handler(&handler), m_deviceId(std::move(deviceId))
{
}

std::shared_ptr<DeviceMediaSession> RuntimeMediaSessionBinding::current()
{
    if (m_binding && !m_binding->isDisposed())
        return m_binding;
    // Dropped before the new attempt, so that a failed bind returns null and not the disposed
    // binding.
    m_binding.reset();
    if (!m_handler)
        return nullptr;
    try {
        m_binding = m_handler->bind(m_deviceId);
    } catch (const std::exception &error) {
        Log::warn(QStringLiteral("player.media_session"), QStringLiteral("media session could not be bound"),
                  QString::fromUtf8(error.what()));
    }
    return m_binding;
}

std::function<std::shared_ptr<DeviceMediaSession>()> RuntimeMediaSessionBinding::factory(QaviAudioHandler &handler,
                                                                                        QString deviceId)
{
    // The returned function shares ownership of this object, so copies of the function hand out
    // the same binding.
    auto binding = std::make_shared<RuntimeMediaSessionBinding>(handler, std::move(deviceId));
    return [binding] { return binding->current(); };
}

} // namespace qavi
