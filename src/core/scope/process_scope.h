#pragma once

#include "core/scope/device_scope_host.h"
#include "core/storage/app_paths.h"

#include <memory>

namespace qavi {

class AppLifecycle;
class AppLogger;
class AppMinuteTick;
class Clock;
class CoverImageLoader;
class DeviceTokenSource;
class DeviceTokenValue;
class LocaleController;
class LogFileSink;
class MethodChannelRegistry;
class PreferencesStore;
class ProcessLogging;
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
    // The cover art of every screen; built on first use.
    CoverImageLoader &coverImages();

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
    std::unique_ptr<DeviceTokenValue> m_ownedDeviceTokens;
    DeviceTokenSource *m_deviceTokens;
    std::unique_ptr<DeviceScopeHost> m_deviceScopes;
    std::unique_ptr<CoverImageLoader> m_coverImages;
};

} // namespace qavi
