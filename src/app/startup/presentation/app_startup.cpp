#include "app/startup/presentation/app_startup.h"

#include "app/scope/process_settings.h"

#include "app/host/host_bootstrap.h"
#include "app/scope/device_scope_host.h"
#include "app/scope/process_scope.h"
#include "app/startup/presentation/app_root.h"
#include "app/startup/presentation/main_window.h"
#include "core/async/scheduler.h"
#include "core/logging/app_logger.h"
#include "core/logging/crash_hooks.h"
#include "core/logging/process_logging.h"
#include "core/scope/device_token_controller_source.h"
#include "core/scope/device_token_source.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/secure_store.h"
#include "core/update/update_check.h"
#include "core/utils/argument_error.h"

#include <QApplication>
#include <QTimeZone>

#include <cstdio>

namespace qavi {

namespace {

const QString kStartupTag = QStringLiteral("app.startup");

// The device id that the single-device process binds its media session to.
const QString kSingleDeviceId = QStringView(kSingleDeviceHostId).toString();

// What the process scope takes from the start-up options in either mode.
ProcessScope::Overrides sharedOverrides(const AppStartup::Options &options, ProcessLogging &logging)
{
    ProcessScope::Overrides overrides;
    overrides.clock = options.clock;
    overrides.scheduler = options.scheduler;
    overrides.lifecycle = options.lifecycle;
    overrides.logging = &logging;
    overrides.channels = options.channels;
    overrides.apiBaseUrl = options.apiBaseUrl;
    return overrides;
}

} // namespace

AppStartup::AppStartup(Options options) : m_options(std::move(options)) {}

AppStartup::~AppStartup()
{
    // The window (with the root view) goes before the scope it shows, the scope before logging.
    m_window.reset();
    m_host.reset();
    m_process.reset();
    m_updateCheck.reset();
    m_pairedDevices.reset();
    m_deviceTokens.reset();
    m_logging.reset();
}

AppLogger *AppStartup::logger() const
{
    return m_logging ? &m_logging->logger() : nullptr;
}

Task<> AppStartup::run()
{
    if (m_started)
        throw StateError(QStringLiteral("Start-up runs once"));
    m_started = true;
    try {
        co_await steps();
    } catch (const std::exception &error) {
        // What the platform would see of an error nothing caught.
        const QString text = QString::fromUtf8(error.what());
        if (auto *log = logger())
            log->error(QStringLiteral("app.crash"), QString::fromLatin1(CrashHooks::kUncaughtMessage), text);
        std::fprintf(stderr, "qavi-bgm: start-up failed: %s\n", error.what());
        throw;
    }
}

void AppStartup::start()
{
    runOrQuit(this);
}

Task<> AppStartup::runOrQuit(AppStartup *startup)
{
    try {
        co_await startup->run();
    } catch (...) {
        // Queued: start-up may fail before the event loop runs.
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    }
}

Task<> AppStartup::shutdown()
{
    if (auto *log = logger())
        log->info(QStringLiteral("app.lifecycle"), QStringLiteral("app stopping"));
    if (!m_process)
        co_return;
    if (m_host) {
        // Every player of the host stops before the process's own parts do.
        try {
            co_await m_host->shutdown();
        } catch (const std::exception &error) {
            if (auto *log = logger())
                log->warn(QStringLiteral("app.lifecycle"), QStringLiteral("host shutdown failed"),
                          QString::fromUtf8(error.what()));
        }
    }
    try {
        co_await m_process->deviceScopes().shutdown();
    } catch (const std::exception &error) {
        if (auto *log = logger())
            log->warn(QStringLiteral("app.lifecycle"), QStringLiteral("device scope shutdown failed"),
                      QString::fromUtf8(error.what()));
    }
}

Task<> AppStartup::steps()
{
    auto &seams = m_options.seams;

    // 1. The toolkit is bound once the application object exists.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        throw StateError(QStringLiteral("The UI toolkit is not bound: no QApplication"));

    // 2. The application-support folder.
    if (m_options.paths.appSupport.isEmpty())
        throw StateError(QStringLiteral("No application-support folder"));

    // 3. Logging, before anything else can log.
    m_logging = std::make_unique<ProcessLogging>(
        m_options.paths, ProcessLogging::Options{m_options.clock, m_options.scheduler, m_options.installProcessLogger,
                                                 m_options.installCrashHooks, m_options.logWarningsToStderr});
    AppLogger &log = m_logging->logger();
    // What the desktop session lacks, said once and plainly: the player runs on without it.
    if (m_options.checkSessionServices) {
        for (const QString &problem : m_options.checkSessionServices())
            log.error(kStartupTag, problem, std::nullopt);
    }

    // 4. The content key vault; start-up goes on without it.
    if (seams.initializeContentKeyVault) {
        try {
            co_await seams.initializeContentKeyVault();
            log.info(kStartupTag, QStringLiteral("content key vault ready"));
        } catch (const std::exception &error) {
            log.warn(kStartupTag, QStringLiteral("content key vault initialization is unavailable"),
                     QString::fromUtf8(error.what()));
        }
    }

    // 5. The time-zone database.
    const auto zones = QTimeZone::availableTimeZoneIds();
    if (zones.isEmpty())
        log.warn(kStartupTag, QStringLiteral("No time-zone database: schedules fall back to fixed offsets"));
    log.info(kStartupTag, QStringLiteral("time-zone database loaded"));

    // 6. The window: shown and focused.
    m_window = std::make_unique<MainWindow>();
    if (m_options.quitRequested)
        m_window->setQuitHandler(m_options.quitRequested);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    log.info(kStartupTag, QStringLiteral("window shown"));

    // 7.-9. The media session.
    if (seams.startMediaSession)
        co_await seams.startMediaSession();
    log.info(kStartupTag, QStringLiteral("media session started"));
    if (seams.configureAudioSession)
        co_await seams.configureAudioSession();
    log.info(kStartupTag, QStringLiteral("audio session configured"));
    const bool host = m_options.host.has_value();
    if (host) {
        // Each player of the host binds its own session when its runtime starts.
        co_await hostSteps();
        co_return;
    }
    if (seams.bindMediaSession)
        co_await seams.bindMediaSession(kSingleDeviceId);
    log.info(kStartupTag, QStringLiteral("media session bound"));

    // 10.-11. The stored credentials.
    // Only the keychain's own failure means "could not be read"; any other failure is a fault
    // that ends start-up like the other steps.
    SeedToken seedToken;
    if (seams.readSeedToken) {
        try {
            seedToken = co_await seams.readSeedToken();
        } catch (const SecureStoreError &error) {
            seedToken.readError = QString::fromUtf8(error.what());
        }
        if (seedToken.readError)
            log.warn(kStartupTag, QStringLiteral("Stored device token unreadable; starting without it"),
                     seedToken.readError);
    }
    log.info(kStartupTag, QStringLiteral("device token read"));
    std::optional<PairedDeviceInfo> seedPairedDevice;
    if (seams.readSeedPairedDevice) {
        try {
            seedPairedDevice = co_await seams.readSeedPairedDevice();
        } catch (const std::exception &error) {
            log.warn(kStartupTag, QStringLiteral("Stored paired device unreadable; starting without it"),
                     QString::fromUtf8(error.what()));
        }
    }
    log.info(kStartupTag, QStringLiteral("paired device read"));

    // 12. The process scope with start-up's own objects.
    m_deviceTokens = seams.makeDeviceTokenSource
                         ? seams.makeDeviceTokenSource(seedToken)
                         : std::make_unique<DeviceTokenValue>(seedToken.readError
                                                                  ? DeviceTokenState::failed()
                                                                  : DeviceTokenState::ready(seedToken.token));
    Scheduler &scheduler = m_options.scheduler ? *m_options.scheduler : Scheduler::system();
    m_updateCheck = std::make_unique<UpdateCheck>(m_options.updateCheck ? *m_options.updateCheck
                                                                        : UpdateCheckSettings{},
                                                  scheduler);
    ProcessScope::Overrides overrides = sharedOverrides(m_options, *m_logging);
    overrides.deviceTokens = m_deviceTokens.get();
    // The keychain's token controller is the one that pairing saves to and the transports read.
    if (auto *keychain = dynamic_cast<DeviceTokenControllerSource *>(m_deviceTokens.get()))
        overrides.deviceTokenController = &keychain->controller();
    if (seams.makePairedDeviceController) {
        m_pairedDevices = seams.makePairedDeviceController();
        overrides.pairedDevices = m_pairedDevices.get();
    }
    overrides.seedPairedDevice = std::move(seedPairedDevice);
    overrides.secureStore = seams.secureStore;
    if (seams.playerProcessOptions)
        overrides.player = seams.playerProcessOptions();
    m_process = std::make_unique<ProcessScope>(m_options.paths, std::move(overrides));
    log.info(kStartupTag, QStringLiteral("process scope built"));

    // 13. The root view.
    m_process->settings().start();
    AppScreens screens;
    if (seams.makeScreens)
        screens = seams.makeScreens(*m_process);
    else
        screens.pages = seams.makePages ? seams.makePages(*m_process) : m_options.pages;
    auto *root = new AppRoot(*m_process, m_updateCheck.get(), std::move(screens));
    m_window->setRoot(root);
    m_root = root;
    log.info(kStartupTag, QStringLiteral("root view running"));
}

Task<> AppStartup::hostSteps()
{
    auto &seams = m_options.seams;
    auto &hostMode = *m_options.host;
    AppLogger &log = m_logging->logger();
    if (!hostMode.parts || !hostMode.makeBootstrap || !hostMode.makeRoot)
        throw StateError(QStringLiteral("Host mode needs its process parts, its bootstrap and its root"));
    Scheduler &scheduler = m_options.scheduler ? *m_options.scheduler : Scheduler::system();

    // 12. The process scope over the host-mode parts: no single-player token or pairing.
    ProcessScope::Overrides overrides = sharedOverrides(m_options, *m_logging);
    overrides.deviceTokens = &hostMode.parts->deviceTokens();
    overrides.deviceTokenController = &hostMode.parts->tokenController(scheduler);
    overrides.pairedDevices = &hostMode.parts->pairedDevices(scheduler);
    overrides.purgesPairingRecords = false;
    overrides.secureStore = seams.secureStore;
    if (seams.playerProcessOptions)
        overrides.player = seams.playerProcessOptions();
    m_process = std::make_unique<ProcessScope>(m_options.paths, std::move(overrides));
    log.info(kStartupTag, QStringLiteral("process scope built"));

    // The host: its files read, its players started.
    m_host = hostMode.makeBootstrap(*m_process);
    auto started = m_host->start();
    co_await std::move(started);
    log.info(kStartupTag, QStringLiteral("playback host running"));

    // 13. The host's root view.
    m_process->settings().start();
    m_window->setRoot(hostMode.makeRoot(*m_process, *m_host));
    log.info(kStartupTag, QStringLiteral("root view running"));
}

} // namespace qavi
