#include "core/app/presentation/app_startup.h"
#include "core/platform/linux_platform_channels.h"
#include "core/platform/platform_identity.h"
#include "core/theme/app_theme.h"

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

    qavi::MethodChannelRegistry channels;
    // The keep-alive answers once the system's idle-sleep lock is wired in; until then a call
    // gets "not implemented", which the app logs and carries on from.
    qavi::LinuxPlatformChannels platform(channels, {});

    qavi::AppStartup::Options options;
    options.channels = &channels;
    qavi::AppStartup startup(std::move(options));
    startup.start();
    return app.exec();
}
