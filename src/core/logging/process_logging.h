#pragma once

#include "core/storage/app_paths.h"

#include <memory>

namespace qavi {

class AppLogger;
class Clock;
class CrashHooks;
class LogFileSink;
class LogSink;
class Scheduler;

// The logging of the process, set up before anything else can log: the process logger (host
// provenance "legacy-singleton", no sinks yet), optionally the crash hooks, then the log file
// sink over "<application support>/logs" (and, for the program, a sink that copies warnings and
// errors to standard error). When the folder cannot be used, one warning
// "app.logging" "on-disk logging is unavailable" says so and the process logs to memory only.
// Ends with the record "app.lifecycle" "app started". Lives to the end of the process.
class ProcessLogging {
public:
    struct Options {
        const Clock *clock = nullptr;          // default: the system clock
        Scheduler *scheduler = nullptr;        // default: the event-loop scheduler
        bool installAsProcessLogger = true;    // make the logger the one Log and AppLogger::instance reach
        bool installCrashHooks = false;        // record "app.crash" (process-wide hooks: the program only)
        bool warningsToStderr = false;         // also write warnings and errors to standard error
    };

    ProcessLogging(const AppPaths &paths, Options options);
    ProcessLogging(const ProcessLogging &) = delete;
    ProcessLogging &operator=(const ProcessLogging &) = delete;
    ~ProcessLogging();

    AppLogger &logger() const { return *m_logger; }
    // Null when the log folder could not be used.
    LogFileSink *fileSink() const { return m_fileSink.get(); }

private:
    std::unique_ptr<AppLogger> m_logger;
    std::unique_ptr<LogSink> m_stderrSink;
    std::unique_ptr<CrashHooks> m_crashHooks;
    std::unique_ptr<LogFileSink> m_fileSink;
};

} // namespace qavi
