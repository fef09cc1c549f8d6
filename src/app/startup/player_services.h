#pragma once

#include "app/startup/startup_seams.h"
#include "core/storage/app_paths.h"

#include <QObject>

#include <functional>
#include <memory>

namespace qavi {

class Clock;
class ContentKeyVault;
class DeviceMediaSession;
class MediaSessionService;
class MethodChannelRegistry;
class PairingKeepalive;
class Scheduler;
class SecureDeviceTokenStore;
class SecurePairedDeviceStore;
class SecureStore;
class KeepAliveChannel;

// The program's process-wide services that start-up brings up through its seams: the keychain,
// the stored credentials, the content key vault, the media session, and the keep-alive that holds
// the computer awake while the player is paired. Lives as long as the start-up that uses it.
class PlayerServices {
public:
    PlayerServices(AppPaths paths, MethodChannelRegistry &channels, Scheduler &scheduler, const Clock &clock);
    PlayerServices(const PlayerServices &) = delete;
    PlayerServices &operator=(const PlayerServices &) = delete;
    ~PlayerServices();

    // What the media session's Raise and Quit do with the program; set before start-up runs.
    void setWindowRequests(std::function<void()> raise, std::function<void()> quit)
    {
        m_raise = std::move(raise);
        m_quit = std::move(quit);
    }

    // The seams of start-up, bound to these services.
    StartupSeams seams();

    SecureStore &secureStore() const { return *m_secureStore; }
    // Null until start-up opened it.
    ContentKeyVault *contentKeyVault() const { return m_vault.get(); }
    MediaSessionService *mediaSession() const { return m_mediaSession.get(); }

private:
    std::unique_ptr<DeviceTokenSource> makeDeviceTokenSource(SeedToken seed);
    // The device's media-session binding, bound again once an engine disposed the previous one.
    std::shared_ptr<DeviceMediaSession> deviceMediaSession();

    AppPaths m_paths;
    MethodChannelRegistry &m_channels;
    Scheduler &m_scheduler;
    const Clock &m_clock;
    std::function<void()> m_raise;
    std::function<void()> m_quit;
    std::unique_ptr<SecureStore> m_secureStore;
    std::unique_ptr<SecureDeviceTokenStore> m_tokenStore;
    std::unique_ptr<SecurePairedDeviceStore> m_pairedStore;
    // Shared with the cache managers that use its keys.
    std::shared_ptr<ContentKeyVault> m_vault;
    std::unique_ptr<MediaSessionService> m_mediaSession;
    // Shared with the media-session handler, which holds the binding while it is selected.
    std::shared_ptr<DeviceMediaSession> m_mediaBinding;
    std::unique_ptr<KeepAliveChannel> m_keepAliveChannel;
    std::unique_ptr<PairingKeepalive> m_keepAlive;
    QObject m_context; // scopes the token subscription
};

} // namespace qavi
