/*
 * Builds the process logger with its sinks and crash hooks, and takes them apart again. The logger
 * is made first because the other parts attach to it. It is installed before the file sink opens,
 * so a failure there is already logged through it. The destructor detaches each sink from the
 * logger before destroying it.
 */
#include "core/logging/process_logging.h"

#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/logging/app_logger.h"
#include "core/logging/crash_hooks.h"
#include "core/logging/log_file_sink.h"
#include "core/logging/stderr_log_sink.h"
#include "core/storage/file_error.h"

#include <cerrno>

namespace qavi {

ProcessLogging::ProcessLogging(const AppPaths &paths, Options options)
{
    m_logger = std::make_unique<AppLogger>(singleDeviceProcessProvenance(), std::vector<LogSink *>{}, options.clock);
    if (options.warningsToStderr) {
        m_stderrSink = std::make_unique<StderrLogSink>();
        m_logger->addSink(m_stderrSink.get());
    }
    if (options.installAsProcessLogger)
        AppLogger::install(m_logger.get());
    if (options.installCrashHooks)
        m_crashHooks = std::make_unique<CrashHooks>(*m_logger);

    try {
        if (paths.appSupport.isEmpty())
            throw FileErrorException(FileError{ENOENT, QStringLiteral("resolve"), QStringLiteral("application support")});
        auto sink = std::make_unique<LogFileSink>(paths.logsFolder(),
                                                  options.scheduler ? *options.scheduler : Scheduler::system());
        sink->open();
        // The sink is stored only once open() has returned, so after a failure fileSink() stays
        // null and the destructor skips it.
        m_fileSink = std::move(sink);
        m_logger->addSink(m_fileSink.get());
    } catch (const std::exception &error) {
        m_logger->warn(QStringLiteral("app.logging"), QStringLiteral("on-disk logging is unavailable"),
                       QString::fromUtf8(error.what()));
    }
    m_logger->info(QStringLiteral("app.lifecycle"), QStringLiteral("app started"));
}

ProcessLogging::~ProcessLogging()
{
    if (m_fileSink) {
        m_logger->removeSink(m_fileSink.get());
        m_fileSink.reset();
    }
    // The hooks were built on a reference to the logger, so they go while it still exists.
    m_crashHooks.reset();
    if (m_stderrSink) {
        m_logger->removeSink(m_stderrSink.get());
        m_stderrSink.reset();
    }
    // Another logger may have been installed since; that one is left in place.
    if (AppLogger::installed() == m_logger.get())
        AppLogger::install(nullptr);
}

} // namespace qavi
