#pragma once

#include "features/player/data/audio/device_media_session.h"

#include <QString>

#include <memory>

namespace qavi {

class MprisService;
class QaviAudioHandler;

// The device id under which the single-device player binds the media session.
inline constexpr auto kSingleDeviceMediaSessionId = "legacy-singleton";

// The process's media-session service: the handler and its system face (MPRIS 2 on the session
// bus). Built once at start-up, lives for the process.
class MediaSessionService {
public:
    // Registers the MPRIS service; without a session bus the handler still works, only the
    // system does not see it (logged as a warning under "player.media_session").
    explicit MediaSessionService(const QString &busNameSuffix = QStringLiteral("qavi_bgm"));
    ~MediaSessionService();

    QaviAudioHandler &handler() const { return *m_handler; }
    bool isVisibleToSystem() const;

    // Binds and selects the single device "legacy-singleton".
    std::shared_ptr<DeviceMediaSession> bindSingleDevice();

private:
    std::unique_ptr<QaviAudioHandler> m_handler;
    std::unique_ptr<MprisService> m_mpris;
    bool m_registered = false;
};

} // namespace qavi
