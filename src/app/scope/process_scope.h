#pragma once

#include "app/scope/device_scope_host.h"
#include "app/scope/player_process_services.h"
#include "core/storage/app_paths.h"
#include "core/storage/paired_device_info.h"

#include <QUrl>

#include <memory>
#include <optional>

namespace qavi {

class AppLifecycle;
class AppLogger;
class AppMinuteTick;
class AuthorizedApiTransport;
class Clock;
class ConnectivityRestoredEpoch;
class DeviceTokenController;
class OnboardingSession;
class PairedDeviceController;
class PairingRecordsPurge;
class SecureStore;
class TimedNetworkAccess;
class CoverImageLoader;
class DeviceTokenSource;
class DeviceTokenValue;
class LocaleController;
class LogFileSink;
class MethodChannelRegistry;
class PreferencesStore;
class ProcessSettings;
template<typename T>
class StoredValueStore;
class ProcessLogging;
class ProgramPlaybackIssues;
class Scheduler;

// The composition root of the process: one of each process-wide service, built in dependency order
// and destroyed in reverse. A service `fooBar` is the member fooBar(). Start-up and tests pass
// overrides; whatever is not overridden the scope builds itself.
class ProcessScope {
public:
    struct Overrides {
        const Clock *clock = nullptr;          // default: the system clock
        Scheduler *scheduler = nullptr;        // default: the event-loop scheduler
        AppLifecycle *lifecycle = nullptr;     // default: the system lifecycle
        bool installLogger = true;             // own logging only: make its logger the process logger
        ProcessLogging *logging = nullptr;     // start-up's logging; default: the scope's own
        MethodChannelRegistry *channels = nullptr;   // the program's channels; default: none answered
        DeviceTokenSource *deviceTokens = nullptr;   // default: read, no token
        DeviceScopeHost::Factory deviceScopeFactory = {}; // default: the single-device scope
        // The stored credentials. Start-up passes the keychain's controllers; what is not given
        // the scope builds over `secureStore` (default: a store that keeps nothing beyond the
        // process). Without `deviceTokens`, the router and the device scope follow the token
        // controller.
        DeviceTokenController *deviceTokenController = nullptr;
        PairedDeviceController *pairedDevices = nullptr;
        SecureStore *secureStore = nullptr;
        // The paired-device record read at start-up, before the controller had loaded.
        std::optional<PairedDeviceInfo> seedPairedDevice = std::nullopt;
        // The service's address; default: this build's.
        std::optional<QUrl> apiBaseUrl = std::nullopt;
        // The player's process-wide parts: start-up's vault and media session, the audio output.
        PlayerProcessOptions player = {};
        // The single player's pairing records are purged when its pairing ends; the playback
        // host, whose players keep records under the same names, has no pairing of its own.
        bool purgesPairingRecords = true;
    };

    explicit ProcessScope(AppPaths paths);
    ProcessScope(AppPaths paths, Overrides overrides);
    ProcessScope(const ProcessScope &) = delete;
    ProcessScope &operator=(const ProcessScope &) = delete;
    ~ProcessScope();

    const AppPaths &paths() const { return m_paths; }
    const Clock &clock() const { return *m_clock; }
    Scheduler &scheduler() const { return *m_scheduler; }
    AppLifecycle &lifecycle() const { return *m_lifecycle; }
    AppLogger &logger() const;
    // Null when the log folder could not be created (logging then stays in memory).
    LogFileSink *logFileSink() const;
    PreferencesStore &preferences() const { return *m_preferences; }
    LocaleController &localeController() const { return *m_localeController; }
    // The app-wide minute clock; built on first use.
    AppMinuteTick &minuteTick();
    // The platform channels: the only way to the platform's own services.
    MethodChannelRegistry &channels() const { return *m_channels; }
    DeviceTokenSource &deviceTokens() const { return *m_deviceTokens; }
    // The scope of the paired device, following the device token.
    DeviceScopeHost &deviceScopes() const { return *m_deviceScopes; }
    // The paired player's playback issue banner, which outlives every device scope.
    ProgramPlaybackIssues &playbackIssues() const { return *m_playbackIssues; }
    // The cover art of every screen; built on first use.
    CoverImageLoader &coverImages();

    // The device token and the paired-device record, as the whole process sees them.
    DeviceTokenController &deviceTokenController() const { return *m_tokenController; }
    PairedDeviceController &pairedDevices() const { return *m_pairedDevices; }
    // The paired device as logging names it: the controller's record once loaded, the record read
    // at start-up before that (a loaded record without paired-at time takes the seed's when both
    // name the same device).
    std::optional<PairedDeviceInfo> currentPairedDevice() const;
    // The paired-device record read at start-up (none when start-up read none or passed none).
    const std::optional<PairedDeviceInfo> &seedPairedDevice() const { return m_seedPairedDevice; }
    // The staff access token of a sign-in in progress (memory only).
    OnboardingSession &onboardingSession() const { return *m_onboardingSession; }
    // Rises 3 s after the connection to the service came back.
    ConnectivityRestoredEpoch &connectivityRestoredEpoch() const { return *m_connectivityEpoch; }
    // The HTTP client under every API transport: 15 s to connect.
    TimedNetworkAccess &connectHttpClient() const { return *m_connectHttpClient; }
    // The general transport: the staff "Bearer" token while a sign-in holds one, else the
    // device token; an "unauthenticated" answer to the device token clears it.
    AuthorizedApiTransport &connectTransport() const { return *m_connectTransport; }
    QUrl apiBaseUrl() const { return m_apiBaseUrl; }
    // The player's parts that every device shares: key vault, transfers, pre-download slot, audio client.
    PlayerProcessServices &player() const { return *m_player; }
    // The installation's settings: audio qualities, crossfade and its engine flag, launch at
    // login, and the retry of revokes that sign-outs could not deliver.
    ProcessSettings &settings() const { return *m_settings; }

private:
    AppPaths m_paths;
    const Clock *m_clock;
    Scheduler *m_scheduler;
    std::unique_ptr<AppLifecycle> m_ownedLifecycle;
    AppLifecycle *m_lifecycle;
    std::unique_ptr<ProcessLogging> m_ownedLogging;
    ProcessLogging *m_logging;
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<LocaleController> m_localeController;
    std::unique_ptr<AppMinuteTick> m_minuteTick;
    std::unique_ptr<MethodChannelRegistry> m_ownedChannels;
    MethodChannelRegistry *m_channels;
    // The credentials (before the token source that may follow them).
    std::unique_ptr<SecureStore> m_ownedSecureStore;
    std::unique_ptr<StoredValueStore<QString>> m_ownedTokenStore;
    std::unique_ptr<StoredValueStore<PairedDeviceInfo>> m_ownedPairedStore;
    std::unique_ptr<DeviceTokenController> m_ownedTokenController;
    DeviceTokenController *m_tokenController;
    std::unique_ptr<PairedDeviceController> m_ownedPairedDevices;
    PairedDeviceController *m_pairedDevices;
    std::optional<PairedDeviceInfo> m_seedPairedDevice;
    std::unique_ptr<OnboardingSession> m_onboardingSession;
    std::unique_ptr<ConnectivityRestoredEpoch> m_connectivityEpoch;
    QUrl m_apiBaseUrl;
    std::unique_ptr<TimedNetworkAccess> m_connectHttpClient;
    std::unique_ptr<AuthorizedApiTransport> m_connectTransport;
    std::unique_ptr<PlayerProcessServices> m_player;
    std::unique_ptr<ProcessSettings> m_settings;
    std::unique_ptr<DeviceTokenSource> m_ownedDeviceTokens;
    DeviceTokenSource *m_deviceTokens;
    std::unique_ptr<ProgramPlaybackIssues> m_playbackIssues;
    std::unique_ptr<PairingRecordsPurge> m_pairingRecords;
    std::unique_ptr<DeviceScopeHost> m_deviceScopes;
    std::unique_ptr<CoverImageLoader> m_coverImages;
};

} // namespace qavi
