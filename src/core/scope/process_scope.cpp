/*
 * Builds the process-wide services in dependency order and tears them down in reverse. For each
 * replaceable service a raw pointer is what the accessors use, while a matching owning pointer is
 * filled only when the scope had to create the service itself; an override stays the caller's and
 * must outlive the scope. The cover loader and the minute tick are created on first request
 * instead of in the constructor.
 */
#include "core/scope/process_scope.h"

#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/i18n/locale_controller.h"
#include "core/images/cover_image_loader.h"
#include "core/logging/app_logger.h"
#include "core/logging/log_file_sink.h"
#include "core/logging/process_logging.h"
#include "core/platform/app_lifecycle.h"
#include "core/platform/method_channel.h"
#include "core/scope/device_scope.h"
#include "core/scope/device_token_source.h"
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
    if (overrides.logging) {
        m_logging = overrides.logging;
    } else {
        // The clock, scheduler and lifecycle are chosen before this point, and the options here
        // already use the first two.
        m_ownedLogging = std::make_unique<ProcessLogging>(
            m_paths, ProcessLogging::Options{m_clock, m_scheduler, overrides.installLogger, false});
        m_logging = m_ownedLogging.get();
    }

    // A missing folder is only logged and construction goes on. The attempt precedes the
    // preferences store, whose file lies in this folder.
    if (auto error = ensurePrivateDirectory(m_paths.appSupport))
        logger().warn(QStringLiteral("app.startup"), QStringLiteral("Application folder unavailable"), error->message());
    m_preferences = std::make_unique<PreferencesStore>(m_paths.preferencesFile());
    m_localeController = std::make_unique<LocaleController>(m_preferences.get());

    if (overrides.channels) {
        m_channels = overrides.channels;
    } else {
        m_ownedChannels = std::make_unique<MethodChannelRegistry>();
        m_channels = m_ownedChannels.get();
    }
    if (overrides.deviceTokens) {
        m_deviceTokens = overrides.deviceTokens;
    } else {
        // Ready without a token, not loading: redirectLocation then sends the user to "/login"
        // instead of waiting for a read that never finishes.
        m_ownedDeviceTokens = std::make_unique<DeviceTokenValue>(DeviceTokenState::ready(std::nullopt));
        m_deviceTokens = m_ownedDeviceTokens.get();
    }
    auto factory = overrides.deviceScopeFactory;
    if (!factory) {
        // The factory captures this scope and uses its logger, so the host that keeps it has to go
        // before the logging does.
        factory = [this](const QString &token) {
            return std::make_unique<DeviceScope>(*this, DeviceRuntimeScope::singleDevice(&logger()), token);
        };
    }
    // Comes last because the factory hands out the whole process scope, whose other eager services
    // must already exist.
    m_deviceScopes = std::make_unique<DeviceScopeHost>(*m_deviceTokens, std::move(factory));
}

ProcessScope::~ProcessScope()
{
    // Reverse order of construction; logging goes last but one.
    m_coverImages.reset();
    // Goes before the token source, which it was given by reference. Resetting an owning pointer
    // that was never filled does nothing, so overrides are left alone.
    m_deviceScopes.reset();
    m_ownedDeviceTokens.reset();
    m_ownedChannels.reset();
    m_minuteTick.reset();
    m_localeController.reset();
    m_preferences.reset();
    m_ownedLogging.reset();
    m_ownedLifecycle.reset();
}

AppLogger &ProcessScope::logger() const
{
    return m_logging->logger();
}

LogFileSink *ProcessScope::logFileSink() const
{
    return m_logging->fileSink();
}

// The check is not synchronised, so first use must not happen on two threads at once. The
// reference stays valid until the scope is destroyed.
CoverImageLoader &ProcessScope::coverImages()
{
    if (!m_coverImages)
        m_coverImages = std::make_unique<CoverImageLoader>();
    return *m_coverImages;
}

AppMinuteTick &ProcessScope::minuteTick()
{
    // Uses the scheduler and lifecycle in effect, overrides included, and is therefore released
    // before an owned lifecycle.
    if (!m_minuteTick)
        m_minuteTick = std::make_unique<AppMinuteTick>(*m_scheduler, *m_lifecycle);
    return *m_minuteTick;
}

} // namespace qavi
