/*
 * Takes pictures of the shell, the sign-in page and the compact player in each of the two
 * languages, and checks a few texts and sizes along the way. App puts together a real root and
 * window over a manual clock, a temporary folder and a local HTTPS server that offers a newer
 * version. Its constructor starts the server first, since the update check needs the port, and
 * sets the language before it builds the root. Each test then chooses a token, shows the window at
 * a fixed size, moves through the router and saves the picture.
 */
#include "app/scope/process_scope.h"
#include "app/startup/presentation/app_root.h"
#include "app/startup/presentation/main_window.h"
#include "core/i18n/locale_controller.h"
#include "core/platform/app_lifecycle.h"
#include "core/router/app_router.h"
#include "core/router/presentation/player_route_overlay.h"
#include "core/router/presentation/router_view.h"
#include "core/router/presentation/shell_frame.h"
#include "core/scope/device_token_source.h"
#include "core/theme/app_theme.h"
#include "core/update/presentation/update_banner.h"
#include "core/update/update_check.h"
#include "support/loopback_https.h"
#include "support/manual_time.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;

// Lets QtTest carry the language in a data column and fetch it by its type.
Q_DECLARE_METATYPE(AppLanguage)

namespace {

// The app's root in its window, with a release host that offers a newer version.
struct App {
    // The token decides the first page: with one the shell opens, and with nullopt the sign-in
    // page does.
    explicit App(AppLanguage language, std::optional<QString> token)
        : tls(test::LoopbackTls::create()), tokens(DeviceTokenState::ready(std::move(token)))
    {
        // The handler calls host() when a request comes in, not when the route is added, so it
        // uses the real port although port is still 0 here.
        server.route(UpdateCheck::kManifestPath.toString(), [this] {
            const QJsonObject entry{{QStringLiteral("version"), QStringLiteral("0.16.0")},
                                    {QStringLiteral("url"), QStringLiteral("https://%1/qavi-bgm/qavi-bgm.deb").arg(host())}};
            return QHttpServerResponse(QJsonObject{{QStringLiteral("linux"), entry}});
        });
        // Must come before the settings below, because host() is built from this port.
        port = test::listenHttps(server, tls);
        UpdateCheckSettings settings;
        settings.releaseHost = host();
        // Server and client take their TLS set-up from the same object, so the client can accept
        // the certificate made for this test.
        settings.sslConfiguration = tls.clientConfiguration();
        updates = std::make_unique<UpdateCheck>(settings, time);

        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        // The process takes its token from the value held here, which is already ready, instead of
        // from a store.
        overrides.deviceTokens = &tokens;
        // A paired device's scope never reaches a real service from here.
        overrides.apiBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
        // Done before AppRoot is built, so its widgets are created in the language under test.
        qavi::test::await(process->localeController().setLanguage(language));
        window.setRoot(root = new AppRoot(*process, updates.get()));
    }

    QString host() const { return u"127.0.0.1:" + QString::number(port); }

    void showAt(QSize size)
    {
        // Lowering the minimum lets the window take exactly the asked size. A larger minimum would
        // widen the 420-pixel window and change the pictures' sizes.
        window.setMinimumSize(1, 1);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    QImage save(const QString &name)
    {
        // The callback reports whether the player overlay is still moving.
        return test::saveScreenshot(window, name, [this] { return root->routerView().player()->isAnimating(); });
    }

    // Destruction runs from the bottom up: the window goes before the process and the update check
    // that its root was built on, and the server and folder go after them.
    QTemporaryDir dir;
    test::ManualTime time;
    AppLifecycle lifecycle;
    test::LoopbackTls tls;
    QHttpServer server;
    quint16 port = 0;
    DeviceTokenValue tokens;
    std::unique_ptr<UpdateCheck> updates;
    std::unique_ptr<ProcessScope> process;
    MainWindow window;
    AppRoot *root = nullptr;
};

// Ends the picture's name, so the pictures of the two languages do not overwrite each other.
QString nameOf(AppLanguage language)
{
    return languageCode(language);
}

} // namespace

class TestShellScreenshots : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One table serves all three tests. Only theShellWithItsBanner fetches the explore and banner
    // columns; the others need just the language.
    void languages_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("explore");
        QTest::addColumn<QString>("banner");
        // The version in the banner text is the one the server's manifest offers, so the two have
        // to be changed together.
        QTest::newRow("en") << AppLanguage::en << "Explore" << "Version 0.16.0 is available";
        QTest::newRow("vi") << AppLanguage::vi << "Khám phá" << "Đã có phiên bản 0.16.0";
    }

    void theShellWithItsBanner_data() { languages_data(); }
    void theShellWithItsBanner()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, explore);
        QFETCH(QString, banner);
        App app(language, QStringLiteral("qdv_token"));
        app.showAt(QSize(1100, 720));
        // The result must hold an offer; without one there would be no banner to wait for.
        QVERIFY(test::await(app.updates->result()));
        auto *shell = app.root->routerView().shell();
        // The banner is added after the result is known, so this polls until it exists and is
        // visible.
        QTRY_VERIFY(shell->banner() && shell->banner()->isVisible());
        QCOMPARE(shell->destinationLabel(0), explore);
        QCOMPARE(static_cast<UpdateBanner *>(shell->banner())->messageLabel()->text(), banner);
        app.root->router().push(QStringLiteral("/channels/detail/chill-morning"));
        const QImage image = app.save(u"shell-" + nameOf(language));
        // The pixel checked next lies near the left edge at half the height, 720 / 2 = 360, so the
        // picture must have its full size first.
        QCOMPARE(image.size(), QSize(1100, 720));
        // The picture shows the app's dark background, not an empty white window.
        QVERIFY(qGray(image.pixel(10, 360)) < 80);
    }

    void signIn_data() { languages_data(); }
    void signIn()
    {
        QFETCH(AppLanguage, language);
        App app(language, std::nullopt);
        app.showAt(QSize(1100, 720));
        QCOMPARE(app.root->routerView().currentPage()->objectName(), QStringLiteral("LoginScreen"));
        QCOMPARE(app.save(u"login-" + nameOf(language)).size(), QSize(1100, 720));
    }

    void compactPlayerSheet_data() { languages_data(); }
    void compactPlayerSheet()
    {
        QFETCH(AppLanguage, language);
        App app(language, QStringLiteral("qdv_token"));
        // At this narrow width the player opens as a PlayerRouteSheet, which the test checks
        // before it saves the picture.
        app.showAt(QSize(420, 760));
        // Leaves the start branch first, so the player is opened on top of the second one.
        app.root->router().goBranch(1);
        app.root->router().push(QStringLiteral("/player"));
        QCOMPARE(app.root->routerView().player()->page()->objectName(), QStringLiteral("PlayerRouteSheet"));
        QCOMPARE(app.save(u"player-sheet-" + nameOf(language)).size(), QSize(420, 760));
    }
};

QAVI_TEST_THEMED_MAIN(TestShellScreenshots)

#include "tst_shell_screenshots.moc"
