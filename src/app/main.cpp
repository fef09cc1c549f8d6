#include "core/app/player_services.h"
#include "core/app/presentation/app_startup.h"
#include "core/async/clock.h"
#include "core/async/scheduler.h"
#include "core/network/logind_keep_alive.h"
#include "core/platform/linux_platform_channels.h"
#include "core/platform/platform_identity.h"
#include "core/theme/app_theme.h"
#include "features/pairing/presentation/onboarding_pages.h"

#include <QApplication>

// The program: owns the process and its single main window, answers the platform channels, and
// runs the player's start-up.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qavi-bgm"));
    QApplication::setApplicationDisplayName(QString::fromLatin1(qavi::platform::kAppTitle));
    QApplication::setApplicationVersion(QString::fromLatin1(qavi::platform::kAppVersion));
    QApplication::setDesktopFileName(QStringLiteral("qavi-bgm"));
    qavi::AppTheme::apply(app);

    // The native side of the channels: logind's idle-sleep lock, audio outputs, launch at login.
    qavi::LogindKeepAlive keepAlive;
    qavi::MethodChannelRegistry channels;
    qavi::LinuxPlatformChannels::Handlers handlers;
    handlers.keepAliveInhibitor = [&keepAlive](bool active) { return keepAlive.setActive(active); };
    qavi::LinuxPlatformChannels platform(channels, std::move(handlers));

    qavi::AppStartup::Options options;
    qavi::PlayerServices services(options.paths, channels, qavi::Scheduler::system(), qavi::Clock::system());
    options.channels = &channels;
    options.seams = services.seams();
    options.seams.makePages = [](qavi::ProcessScope &process) { return qavi::onboardingPages(process); };
    qavi::AppStartup startup(std::move(options));
    startup.start();
    return app.exec();
}
