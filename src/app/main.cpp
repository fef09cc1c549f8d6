#include "app/host/host_bootstrap.h"
#include "app/host/host_root_view.h"
#include "app/startup/player_services.h"
#include "app/startup/presentation/app_pages.h"
#include "app/startup/presentation/app_startup.h"
#include "app/startup/presentation/main_window.h"
#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/logging/guarded_application.h"
#include "core/network/logind_keep_alive.h"
#include "core/platform/command_line.h"
#include "core/platform/linux_platform_channels.h"
#include "core/platform/platform_identity.h"
#include "core/platform/session_services_check.h"
#include "core/platform/os_autostart_channel_handler.h"
#include "core/platform/single_instance.h"
#include "core/platform/termination_signals.h"
#include "core/storage/atomic_file.h"
#include "core/theme/app_theme.h"
#include "core/widgets/cursor_blink_limiter.h"
#include "core/update/update_check.h"
#include "app/scope/process_scope.h"
#include "core/i18n/locale_controller.h"
#include "features/player/data/audio/media_session_service.h"
#include "features/playback_host/presentation/models/host_presentation_port.h"
#include "features/playback_host/routing/audio_endpoint_inventory.h"
#include "features/playback_host/presentation/widgets/host_frame.h"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#ifdef QAVI_TEST_TRUST_CA
#include <QSslCertificate>
#include <QSslConfiguration>
#endif

#include <cstdio>

namespace {

// What the user and the system may ask of the running program: show the window (a second start,
// the media session's Raise) and quit in order (Ctrl+Q, closing the window, the media session's
// Quit). A request that arrives before the window exists finds start-up about to show it anyway.
class ProgramRequests {
public:
    void attach(qavi::AppStartup &startup) { m_startup = &startup; }

    void show(const QString &source)
    {
        qavi::MainWindow *window = m_startup ? m_startup->window() : nullptr;
        if (!window)
            return;
        window->bringToFront();
        qavi::Log::info(QStringLiteral("app.lifecycle"), QStringLiteral("window shown on request (%1)").arg(source));
    }

    // What the user asks (closing the window, Ctrl+Q, the media session's Quit). The playback host
    // first asks before it stops players that are playing; once the user agrees, the host's own exit
    // ends the program (through exitNow()).
    void requestQuit(const QString &source)
    {
        qavi::HostBootstrap *host = m_startup ? m_startup->host() : nullptr;
        qavi::MainWindow *window = m_startup ? m_startup->window() : nullptr;
        if (!host || !m_startup->process() || m_quitting) {
            quit(source);
            return;
        }
        if (m_asking)
            return;
        m_asking = true;
        const bool agreed = qavi::showHostExitConfirmation(
            window, m_startup->process()->localeController().localizations(), host->port().snapshot());
        m_asking = false;
        if (!agreed)
            return;
        qavi::Log::info(QStringLiteral("app.lifecycle"), QStringLiteral("host exit agreed (%1)").arg(source));
        qavi::spawn(exitHost(this, &host->port(), source), QStringLiteral("app.lifecycle"));
    }

    // The host's exit, once the players were asked about: the ordered shutdown.
    void exitNow(const QString &source) { quit(source); }

    // `forceWhenRepeated`: a second request of the same source (another termination signal) ends the event
    // loop at once, should the ordered shutdown hang.
    void quit(const QString &source, bool forceWhenRepeated = false)
    {
        if (m_quitting) {
            if (forceWhenRepeated)
                QCoreApplication::exit(0);
            return;
        }
        m_quitting = true;
        qavi::Log::info(QStringLiteral("app.lifecycle"), QStringLiteral("quit requested (%1)").arg(source));
        qavi::spawn(quitInOrder(m_startup), QStringLiteral("app.lifecycle"));
    }

private:
    static qavi::Task<> exitHost(ProgramRequests *self, qavi::HostPresentationPort *port, QString source)
    {
        try {
            co_await port->requestExit();
        } catch (const std::exception &error) {
            // The user agreed to stop the players: the program ends in order all the same.
            qavi::Log::warn(QStringLiteral("app.lifecycle"), QStringLiteral("host exit failed"),
                            QString::fromUtf8(error.what()));
        }
        self->quit(source);
    }

    static qavi::Task<> quitInOrder(qavi::AppStartup *startup)
    {
        if (startup)
            co_await startup->shutdown();
        // exit(), not quit(): quit() first asks every window to close, and the window's close
        // only asks for this very shutdown.
        QCoreApplication::exit(0);
    }

    qavi::AppStartup *m_startup = nullptr;
    bool m_quitting = false;
    bool m_asking = false;
};

void print(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

#ifdef QAVI_TEST_TRUST_CA
// Test builds only (the QAVI_TEST_TRUST_CA build setting): the end-to-end tests' stand-in service
// signs its loopback certificates with a CA made at test time; QAVI_TEST_CA_FILE names that CA's
// PEM file. Every HTTPS client of the program starts from the default configuration, so adding the
// CA there trusts it for the service and the content network alike. Release builds never read the
// variable. False when the variable is set but names no readable certificate.
bool trustTestCa()
{
    const QString file = qEnvironmentVariable("QAVI_TEST_CA_FILE");
    if (file.isEmpty())
        return true;
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(file, QSsl::Pem);
    if (certificates.isEmpty()) {
        print(stderr, QStringLiteral("qavi-bgm: QAVI_TEST_CA_FILE holds no certificate: %1\n").arg(file));
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    print(stderr, QStringLiteral("qavi-bgm: test build: trusting the CA of %1\n").arg(file));
    return true;
}
#endif

} // namespace

// The program: reads its command line, makes sure it is the only player of its data folder, owns
// the process and its single main window, answers the platform channels, and runs the player's
// start-up.
int main(int argc, char *argv[])
{
    // Before the application object, so that --help and --version need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const qavi::CommandLine command = qavi::parseCommandLine(arguments);
    switch (command.action) {
    case qavi::CommandLine::Action::showHelp:
    case qavi::CommandLine::Action::showVersion:
        print(stdout, command.output);
        return 0;
    case qavi::CommandLine::Action::usageError:
        print(stderr, command.output);
        return qavi::CommandLine::kUsageErrorStatus;
    case qavi::CommandLine::Action::run:
        break;
    }

    // Both modes: an error that reaches the event loop is recorded and the players play on.
    qavi::GuardedApplication<QApplication> app(argc, argv);
#ifdef QAVI_TEST_TRUST_CA
    if (!trustTestCa())
        return 1;
#endif
    QApplication::setApplicationName(QStringLiteral("qavi-bgm"));
    QApplication::setApplicationDisplayName(QString::fromLatin1(qavi::platform::kAppTitle));
    QApplication::setApplicationVersion(QString::fromLatin1(qavi::platform::kAppVersion));
    QApplication::setDesktopFileName(QStringLiteral("qavi-bgm"));

    // One player per data folder: a second start shows the first one's window and ends.
    const qavi::AppPaths paths = qavi::AppPaths::standard();
    if (auto error = qavi::ensurePrivateDirectory(paths.appSupport)) {
        print(stderr, QStringLiteral("qavi-bgm: cannot create the data folder %1: %2\n")
                          .arg(paths.appSupport, error->message()));
        return 1;
    }
    qavi::SingleInstance instance(paths.appSupport);
    const auto claim = instance.claim();
    switch (claim.outcome) {
    case qavi::SingleInstance::Outcome::primary:
        break;
    case qavi::SingleInstance::Outcome::handedOver:
        print(stderr, QStringLiteral("qavi-bgm: the player of %1 is already running; its window was brought to the "
                                     "front.\n")
                          .arg(paths.appSupport));
        return 0;
    case qavi::SingleInstance::Outcome::unanswered:
    case qavi::SingleInstance::Outcome::failed:
        print(stderr, QStringLiteral("qavi-bgm: cannot start: %1\n").arg(claim.detail));
        return 1;
    }

    QApplication::setWindowIcon(QIcon(QStringLiteral(":/qavi/icons/qavi-bgm-256.png")));
    qavi::AppTheme::apply(app);
    // A focused field left alone stops blinking its cursor, so an idle window lets the loop sleep.
    qavi::CursorBlinkLimiter cursorBlink(app, qavi::Scheduler::system());

    // The native side of the channels: logind's idle-sleep lock, audio outputs, launch at login.
    qavi::LogindKeepAlive keepAlive;
    qavi::MethodChannelRegistry channels;
    qavi::LinuxPlatformChannels::Handlers handlers;
    handlers.keepAliveInhibitor = [&keepAlive](bool active) { return keepAlive.setActive(active); };
    // Start at login starts the program the way it runs now (the host with its switch).
    handlers.osAutostart = std::make_unique<qavi::OsAutostartChannelHandler>(qavi::launchAtLoginArguments(command));
    qavi::LinuxPlatformChannels platform(channels, std::move(handlers));

    ProgramRequests requests;
    qavi::AppStartup::Options options;
    options.paths = paths;
    options.logWarningsToStderr = true;
    options.checkSessionServices = [] { return qavi::missingSessionServices(QDBusConnection::sessionBus()); };
    options.quitRequested = [&requests] { requests.requestQuit(QStringLiteral("window")); };
    if (!command.checkForUpdates) {
        auto settings = std::make_shared<qavi::UpdateCheckSettings>();
        settings->platformKey = std::nullopt;
        options.updateCheck = std::move(settings);
    }
    qavi::PlayerServices services(options.paths, channels, qavi::Scheduler::system(), qavi::Clock::system());
    services.setWindowRequests([&requests] { requests.show(QStringLiteral("media session")); },
                               [&requests] { requests.requestQuit(QStringLiteral("media session")); });
    options.channels = &channels;
    options.seams = services.seams();
    options.seams.makeScreens = [](qavi::ProcessScope &process) { return qavi::appScreens(process); };
    options.seams.secureStore = &services.secureStore();
    // The playback host: its players in place of the single player, its pages in the window.
    qavi::HostModeProcessParts hostParts;
    if (command.hostMode) {
        qavi::AppStartup::Options::Host host;
        host.parts = &hostParts;
        host.makeBootstrap = [&services, &requests](qavi::ProcessScope &process) {
            qavi::MediaSessionService *media = services.mediaSession();
            return std::make_unique<qavi::HostBootstrap>(qavi::HostBootstrap::Inputs{
                process, services.secureStore(), media ? &media->handler() : nullptr, nullptr,
                // The window asked before it called the host's exit (showHostExitConfirmation):
                // what is left is to end the program in order.
                [&requests](QStringList) -> qavi::Task<> {
                    requests.exitNow(QStringLiteral("host exit"));
                    co_return;
                },
                std::nullopt});
        };
        host.makeRoot = [](qavi::ProcessScope &process, qavi::HostBootstrap &bootstrap) -> QWidget * {
            return new qavi::HostRootView(process, bootstrap.port(), &bootstrap.sharedCacheCapacity());
        };
        options.host = std::move(host);
    }
    qavi::AppStartup startup(std::move(options));
    requests.attach(startup);
    QObject::connect(&instance, &qavi::SingleInstance::showRequested, &app,
                     [&requests] { requests.show(QStringLiteral("second start")); });
    // Logging out, Ctrl+C and service managers end the program the same ordered way.
    qavi::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &qavi::TerminationSignals::received, &app,
                     [&requests](int signalNumber) { requests.quit(QStringLiteral("signal %1").arg(signalNumber), true); });
    startup.start();
    return app.exec();
}
