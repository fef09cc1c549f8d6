#pragma once

#include "app/startup/startup_seams.h"
#include "core/router/presentation/page_factory.h"
#include "core/storage/app_paths.h"

#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace qavi {

class AppLifecycle;
class AppLogger;
class AppRoot;
class Clock;
class DeviceTokenSource;
class HostBootstrap;
class HostModeProcessParts;
class MainWindow;
class MethodChannelRegistry;
class PairedDeviceController;
class ProcessLogging;
class ProcessScope;
class Scheduler;
class UpdateCheck;
struct UpdateCheckSettings;

// Brings the player up in a fixed order of awaited steps:
//  1. the UI toolkit is bound (the QApplication exists);
//  2. the application-support folder is resolved;
//  3. logging: the process logger, the crash hooks and the log file sink ("app started");
//  4. the content key vault (a failure is only a warning "app.startup");
//  5. the time-zone database;
//  6. the main window is shown and focused;
//  7.-9. the media session is started, the audio session configured, and the session bound to
//     the device "legacy-singleton";
//  10.-11. the stored device token and paired-device record are read (a token the keychain could
//     not read is retried later; any failure to read the record counts as none; the record is
//     handed to the process scope for logging);
//  12. the process scope is built with start-up's own objects;
//  13. the root view runs in the window.
// As a playback host (Options::host) steps 9-11 give way to the host: the media session binds no
// device, no single-player token or pairing is read, the process scope is built over the host-mode
// parts, and the host is built and started before its root view runs in step 13.
// A failure of any other step ends start-up there: it is recorded as "app.crash" and the root
// view is not run.
class AppStartup {
public:
    struct Options {
        AppPaths paths = AppPaths::standard();
        // The program's platform channels (borrowed); none: an empty registry.
        MethodChannelRegistry *channels = nullptr;
        StartupSeams seams;
        PageFactory pages = placeholderPageFor;
        bool installProcessLogger = true;
        // Process-wide hooks: the program installs them, tests mostly not.
        bool installCrashHooks = true;
        // The program: warnings and errors also go to standard error.
        bool logWarningsToStderr = false;
        // The program: what is missing of the desktop session (session bus, Secret Service), one
        // message each, logged as errors "app.startup" right after logging is up.
        std::function<QStringList()> checkSessionServices;
        // The program's ordered shutdown, asked for by the window (closing it, Ctrl+Q); none: the
        // window quits the event loop at once.
        std::function<void()> quitRequested;
        // The update check's settings; none: this build's release host.
        std::shared_ptr<const UpdateCheckSettings> updateCheck;
        // Test overrides; none: the system's (and this build's service address).
        std::optional<QUrl> apiBaseUrl;
        const Clock *clock = nullptr;
        Scheduler *scheduler = nullptr;
        AppLifecycle *lifecycle = nullptr;

        // The playback host in place of the single player.
        struct Host {
            // What the process scope is built with (borrowed; outlives start-up).
            HostModeProcessParts *parts = nullptr;
            // The host over the built process scope; start-up starts it and stops it before the
            // process scope goes.
            std::function<std::unique_ptr<HostBootstrap>(ProcessScope &process)> makeBootstrap;
            // The window's content over the started host.
            std::function<QWidget *(ProcessScope &process, HostBootstrap &host)> makeRoot;
        };
        std::optional<Host> host;
    };

    explicit AppStartup(Options options);
    AppStartup(const AppStartup &) = delete;
    AppStartup &operator=(const AppStartup &) = delete;
    ~AppStartup();

    // Runs the steps once; rethrows the failure that ended start-up, after recording it.
    Task<> run();
    // For the program: runs the steps and ends the event loop with status 1 if start-up fails.
    void start();
    // The ordered shutdown before the process ends: the playback host (if any) is stopped, the
    // device scope (if any) is ended with its asynchronous shutdown; the rest goes in reverse order of building when this object is
    // destroyed. Never throws.
    Task<> shutdown();

    // Null until their step ran.
    AppLogger *logger() const;
    ProcessScope *process() const { return m_process.get(); }
    MainWindow *window() const { return m_window.get(); }
    AppRoot *root() const { return m_root; }
    // The playback host, once built; null for the single player.
    HostBootstrap *host() const { return m_host.get(); }

private:
    Task<> steps();
    Task<> hostSteps();
    static Task<> runOrQuit(AppStartup *startup);

    Options m_options;
    std::unique_ptr<ProcessLogging> m_logging;
    std::unique_ptr<DeviceTokenSource> m_deviceTokens;
    std::unique_ptr<PairedDeviceController> m_pairedDevices;
    std::unique_ptr<UpdateCheck> m_updateCheck;
    std::unique_ptr<ProcessScope> m_process;
    std::unique_ptr<HostBootstrap> m_host;
    std::unique_ptr<MainWindow> m_window;
    AppRoot *m_root = nullptr; // owned by the window
    bool m_started = false;
};

} // namespace qavi
