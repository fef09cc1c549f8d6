/*
 * Builds the handler and the MPRIS service over it, then tries to put that service on the session
 * bus. The outcome is kept in one flag, which decides both the visibility and the bus name
 * reported later.
 */
#include "features/player/data/audio/media_session_service.h"

#include "core/logging/app_logger.h"
#include "features/player/data/audio/mpris_service.h"
#include "features/player/data/audio/qavi_audio_handler.h"

#include <QCoreApplication>
#include <QDBusConnection>

namespace qavi {

// The handler is declared before the service, so it exists when its pointer is passed on and is
// destroyed after the service that uses it.
MediaSessionService::MediaSessionService(const QString &busNameSuffix, MprisRootActions rootActions)
    : m_handler(std::make_unique<QaviAudioHandler>()),
      m_mpris(std::make_unique<MprisService>(m_handler.get(), std::move(rootActions)))
{
    m_registered = m_mpris->registerOnSessionBus(busNameSuffix);
    // A second try makes sense only with a live bus. With process id 4242 the suffix becomes
    // "qavi_bgm.instance4242".
    if (!m_registered && QDBusConnection::sessionBus().isConnected()) {
        m_registered = m_mpris->registerOnSessionBus(busNameSuffix + QStringLiteral(".instance") +
                                                     QString::number(QCoreApplication::applicationPid()));
    }
    if (!m_registered)
        Log::warn(QStringLiteral("player.media_session"), QStringLiteral("media session not registered on the session bus"));
}

// Defined here, where QaviAudioHandler is complete, because the header only forward-declares it
// and unique_ptr needs the full type to delete it.
MediaSessionService::~MediaSessionService() = default;

bool MediaSessionService::isVisibleToSystem() const { return m_registered; }

QString MediaSessionService::busName() const { return m_registered ? m_mpris->busName() : QString(); }

std::shared_ptr<DeviceMediaSession> MediaSessionService::bindSingleDevice()
{
    const QString id = QString::fromLatin1(kSingleDeviceMediaSessionId);
    auto binding = m_handler->bind(id);
    m_handler->selectDevice(id);
    return binding;
}

} // namespace qavi
