#pragma once

#include "features/player/data/audio/device_media_session.h"
#include "features/player/data/audio/mpris_service.h"

#include <QString>

#include <memory>

namespace qavi {

class QaviAudioHandler;

// The device id under which the single-device player binds the media session.
inline constexpr auto kSingleDeviceMediaSessionId = "legacy-singleton";

// The process's media-session service: the handler and its system face (MPRIS 2 on the session
// bus). Built once at start-up, lives for the process.
class MediaSessionService {
public:
    // Registers the MPRIS service; without a session bus the handler still works, only the
    // system does not see it (logged as a warning under "player.media_session"). When the name is
    // taken (a player of another data folder), it registers as "<suffix>.instance<pid>", as MPRIS
    // provides for several instances. `rootActions`: what Raise and Quit do with the program.
    explicit MediaSessionService(const QString &busNameSuffix = QStringLiteral("qavi_bgm"),
                                 MprisRootActions rootActions = {});
    ~MediaSessionService();

    QaviAudioHandler &handler() const { return *m_handler; }
    bool isVisibleToSystem() const;
    // The bus name it registered, or empty.
    QString busName() const;

    // Binds and selects the single device "legacy-singleton".
    std::shared_ptr<DeviceMediaSession> bindSingleDevice();

private:
    std::unique_ptr<QaviAudioHandler> m_handler;
    std::unique_ptr<MprisService> m_mpris;
    bool m_registered = false;
};

} // namespace qavi
