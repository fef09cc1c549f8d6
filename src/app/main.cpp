#include "core/logging/app_logger.h"
#include "core/platform/platform_identity.h"
#include "core/scope/process_scope.h"
#include "core/widgets/placeholder_page.h"
#include "features/player/data/audio/media_session_service.h"
#include "features/player/data/audio_session_config.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qavi-bgm"));
    QApplication::setApplicationDisplayName(QString::fromLatin1(qavi::platform::kAppTitle));
    QApplication::setApplicationVersion(QString::fromLatin1(qavi::platform::kAppVersion));

    qavi::ProcessScope process(qavi::AppPaths::standard());
    process.logger().info(QStringLiteral("app.startup"), QStringLiteral("app started"));

    QMainWindow window;
    window.setWindowTitle(QString::fromLatin1(qavi::platform::kAppTitle));
    window.setCentralWidget(new qavi::PlaceholderPage(QStringLiteral("HomePage")));
    window.resize(1100, 720);
    window.show();

    // The system's now-playing controls and the music stream role, then the single device's binding.
    qavi::MediaSessionService mediaSession;
    qavi::configureAudioSession();
    const auto mediaBinding = mediaSession.bindSingleDevice();
    return app.exec();
}
