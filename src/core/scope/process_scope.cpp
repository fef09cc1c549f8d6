#include "core/scope/process_scope.h"

#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/i18n/locale_controller.h"
#include "core/logging/app_logger.h"
#include "core/logging/log_file_sink.h"
#include "core/platform/app_lifecycle.h"
#include "core/storage/atomic_file.h"
#include "core/storage/preferences_store.h"
#include "core/time/minute_tick.h"

namespace qavi {

ProcessScope::ProcessScope(AppPaths paths) : ProcessScope(std::move(paths), Overrides{}) {}

ProcessScope::ProcessScope(AppPaths paths, Overrides overrides)
    : m_paths(std::move(paths)), m_clock(overrides.clock ? overrides.clock : &Clock::system()),
      m_scheduler(overrides.scheduler ? overrides.scheduler : &Scheduler::system())
{
    if (overrides.lifecycle) {
        m_lifecycle = overrides.lifecycle;
    } else {
        m_ownedLifecycle = std::make_unique<SystemAppLifecycle>();
        m_lifecycle = m_ownedLifecycle.get();
    }

    // Logging first, so everything after can log.
    m_logger = std::make_unique<AppLogger>(singleDeviceProcessProvenance(), std::vector<LogSink *>{}, m_clock);
    if (overrides.installLogger)
        AppLogger::install(m_logger.get());
    auto sink = std::make_unique<LogFileSink>(m_paths.logsFolder(), *m_scheduler);
    try {
        sink->open();
        m_logFileSink = std::move(sink);
        m_logger->addSink(m_logFileSink.get());
    } catch (const std::exception &error) {
        m_logger->warn(QStringLiteral("app.logging"), QStringLiteral("Log file unavailable; logging to memory only"),
                       QString::fromUtf8(error.what()));
    }

    if (auto error = ensurePrivateDirectory(m_paths.appSupport))
        m_logger->warn(QStringLiteral("app.startup"), QStringLiteral("Application folder unavailable"),
                       error->message());
    m_preferences = std::make_unique<PreferencesStore>(m_paths.preferencesFile());
    m_localeController = std::make_unique<LocaleController>(m_preferences.get());
}

ProcessScope::~ProcessScope()
{
    // Reverse order of construction; the logger goes last but one, after its sink is detached.
    m_minuteTick.reset();
    m_localeController.reset();
    m_preferences.reset();
    if (m_logFileSink) {
        m_logger->removeSink(m_logFileSink.get());
        m_logFileSink.reset();
    }
    if (AppLogger::installed() == m_logger.get())
        AppLogger::install(nullptr);
    m_logger.reset();
    m_ownedLifecycle.reset();
}

AppMinuteTick &ProcessScope::minuteTick()
{
    if (!m_minuteTick)
        m_minuteTick = std::make_unique<AppMinuteTick>(*m_scheduler, *m_lifecycle);
    return *m_minuteTick;
}

} // namespace qavi
