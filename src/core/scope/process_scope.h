#pragma once

#include "core/storage/app_paths.h"

#include <memory>

namespace qavi {

class AppLifecycle;
class AppLogger;
class AppMinuteTick;
class Clock;
class LocaleController;
class LogFileSink;
class PreferencesStore;
class Scheduler;

// The composition root of the process: one of each process-wide service, built in dependency order
// and destroyed in reverse. A service `fooBar` is the member fooBar(). Tests pass overrides.
class ProcessScope {
public:
    struct Overrides {
        const Clock *clock = nullptr;          // default: the system clock
        Scheduler *scheduler = nullptr;        // default: the event-loop scheduler
        AppLifecycle *lifecycle = nullptr;     // default: the system lifecycle
        bool installLogger = true;             // make the logger the process logger (Log, AppLogger::instance)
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
    AppLogger &logger() const { return *m_logger; }
    // Null when the log folder could not be created (logging then stays in memory).
    LogFileSink *logFileSink() const { return m_logFileSink.get(); }
    PreferencesStore &preferences() const { return *m_preferences; }
    LocaleController &localeController() const { return *m_localeController; }
    // The app-wide minute clock; built on first use.
    AppMinuteTick &minuteTick();

private:
    AppPaths m_paths;
    const Clock *m_clock;
    Scheduler *m_scheduler;
    std::unique_ptr<AppLifecycle> m_ownedLifecycle;
    AppLifecycle *m_lifecycle;
    std::unique_ptr<AppLogger> m_logger;
    std::unique_ptr<LogFileSink> m_logFileSink;
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<LocaleController> m_localeController;
    std::unique_ptr<AppMinuteTick> m_minuteTick;
};

} // namespace qavi
