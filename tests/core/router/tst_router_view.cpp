/*
 * Drives a RouterView in a real window and checks which widgets it shows for the router's state.
 * Each test builds a Screen, which ties a token source, a router, a window and the view together,
 * and then acts through the router, the token or simulated clicks and keys. The results are read
 * from the page widgets' object names, their geometry and the router's location. Pages taken off a
 * stack are deleted later by Qt, so tests that check for their end first call dropRetiredPages.
 */
#include "core/router/app_router.h"
#include "core/router/presentation/player_route_overlay.h"
#include "core/router/presentation/router_view.h"
#include "core/router/presentation/shell_frame.h"
#include "core/scope/device_token_source.h"
#include "core/theme/app_theme.h"
#include "support/test_main.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace qavi;

namespace {

// A window of a given width showing the router.
struct Screen {
    explicit Screen(int width, DeviceTokenState token = DeviceTokenState::ready(QStringLiteral("qdv_t")))
        : tokens(std::move(token)), router(tokens)
    {
        auto *layout = new QVBoxLayout(&window);
        // Without margins the view is exactly as wide as the window, which the tests at 599 and
        // 600 pixels depend on.
        layout->setContentsMargins(0, 0, 0, 0);
        // Created without a parent; adding it to the layout makes it a child of the window, which
        // deletes it.
        view = new RouterView(router);
        layout->addWidget(view);
        window.resize(width, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // The destination as the window's width shows it: on the rail, or on the tab bar.
    QAbstractButton *tab(int branch) const { return view->shell()->destinationButton(branch); }

    // Objects given to deleteLater normally live until the event loop runs again. Sending the
    // pending deletions here ends them at once, so that a QPointer shows whether a page was really
    // given up.
    static void dropRetiredPages() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // The order of the members matters: the router is built on the tokens, and in destruction the
    // window goes first, taking the view with it while the router it refers to still exists.
    DeviceTokenValue tokens;
    AppRouter router;
    QWidget window;
    RouterView *view = nullptr;
};

} // namespace

class TestRouterView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void branchStacksSurviveTabSwitches()
    {
        Screen screen(1100);
        QCOMPARE(screen.view->currentPage()->objectName(), QStringLiteral("ChannelsScreen"));
        screen.router.push(QStringLiteral("/channels/detail/p1"));
        // A QPointer turns null when its widget is deleted, so it tells a page that was kept from
        // one that was rebuilt with the same name.
        QPointer<QWidget> detail = screen.view->currentPage();
        QCOMPARE(detail->objectName(), QStringLiteral("PlaylistDetailScreen"));
        QCOMPARE(detail->findChild<QLabel *>(QStringLiteral("detail"))->text(), QStringLiteral("id = p1"));

        QTest::mouseClick(screen.tab(2), Qt::LeftButton);
        QCOMPARE(screen.router.location(), QStringLiteral("/library"));
        QCOMPARE(screen.view->currentPage()->objectName(), QStringLiteral("LibraryScreen"));
        QVERIFY(screen.tab(2)->isChecked());
        QVERIFY(!screen.tab(0)->isChecked());

        QTest::mouseClick(screen.tab(0), Qt::LeftButton);
        Screen::dropRetiredPages();
        // The same page object: the branch kept its stack while another was shown.
        QVERIFY(detail);
        QCOMPARE(screen.view->currentPage(), detail.data());
        // The channels page and the detail page above it.
        QCOMPARE(screen.view->shell()->branchStack(0)->count(), 2);

        // The current destination again: back to its first page.
        QTest::mouseClick(screen.tab(0), Qt::LeftButton);
        Screen::dropRetiredPages();
        QVERIFY(!detail);
        QCOMPARE(screen.view->currentPage()->objectName(), QStringLiteral("ChannelsScreen"));
    }

    void thePlayerIsASheetOrAPage_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("viewClass");
        QTest::addColumn<int>("barrierAlpha");
        QTest::addColumn<bool>("opaque");
        // One pixel below the breakpoint of 600 the player is a sheet over a dimmed shell. The
        // barrier's alpha is 255 * 0.28 = 71.4, rounded to 71; the full page has none.
        QTest::newRow("599") << 599 << "PlayerRouteSheet" << qRound(255 * 0.28) << false;
        QTest::newRow("600") << 600 << "PlayerRouteFullPage" << 0 << true;
    }

    void thePlayerIsASheetOrAPage()
    {
        QFETCH(int, width);
        QFETCH(QString, viewClass);
        QFETCH(int, barrierAlpha);
        QFETCH(bool, opaque);
        Screen screen(width);
        screen.router.push(QStringLiteral("/player"));
        auto *player = screen.view->player();
        QVERIFY(player->isVisible());
        QCOMPARE(player->page()->objectName(), viewClass);
        QCOMPARE(player->barrierColor(), QColor(0, 0, 0, barrierAlpha));
        QCOMPARE(player->isOpaque(), opaque);
        QCOMPARE(player->dismissesOnOutsideTap(), !opaque);
        // The player covers the whole view, not just the area of the current tab's page.
        QCOMPARE(player->geometry(), screen.view->rect());
        // Has to be checked before anything runs the event loop, since the animation would move
        // on. Larger y values lie lower, so the page must still be below its resting place.
        if (!opaque) {
            // The sheet slides up from one full height below.
            QVERIFY(player->isAnimating());
            QVERIFY(player->page()->y() > player->pageRestingGeometry().y());
        }
        QTRY_VERIFY(!player->isAnimating());
        QCOMPARE(player->page()->geometry(), player->pageRestingGeometry());
        // The shell's page stays beneath.
        QCOMPARE(screen.view->currentPage()->objectName(), QStringLiteral("ChannelsScreen"));
    }

    void aTapOutsideTheSheetDismissesIt()
    {
        Screen screen(599);
        screen.router.push(QStringLiteral("/player"));
        auto *player = screen.view->player();
        // Waits for the sheet to come to rest, so that the clicks below meet it in its final
        // position.
        QTRY_VERIFY(!player->isAnimating());
        // A tap on the sheet itself does nothing.
        QTest::mouseClick(player->page(), Qt::LeftButton);
        QCOMPARE(screen.router.location(), QStringLiteral("/player"));
        // The click goes to the player itself rather than to its page, near the top left corner
        // where the barrier is.
        QTest::mouseClick(player, Qt::LeftButton, {}, QPoint(20, 10));
        QCOMPARE(screen.router.location(), QStringLiteral("/channels"));
        QVERIFY(!player->isVisible());

        // A wide page is not dismissed by a tap.
        Screen wide(800);
        wide.router.push(QStringLiteral("/player"));
        QTest::mouseClick(wide.view->player(), Qt::LeftButton, {}, QPoint(20, 10));
        QCOMPARE(wide.router.location(), QStringLiteral("/player"));
    }

    // The presentation follows the current width, not the width at which the player was opened:
    // shrinking from 1000 to 480 must swap the full page for the sheet while the player stays
    // open.
    void thePlayerFollowsTheWindowAcrossTheBreakpoint()
    {
        Screen screen(1000);
        screen.router.push(QStringLiteral("/player"));
        QCOMPARE(screen.view->player()->page()->objectName(), QStringLiteral("PlayerRouteFullPage"));
        screen.window.resize(480, 700);
        QTRY_COMPARE(screen.view->player()->page()->objectName(), QStringLiteral("PlayerRouteSheet"));
        QCOMPARE(screen.view->player()->geometry(), screen.view->rect());
    }

    // Signing out must delete the shell's pages rather than hide them, and signing in again must
    // remove the sign-in page and start afresh at the channels.
    void clearingTheTokenShowsSignIn()
    {
        Screen screen(900);
        screen.router.push(QStringLiteral("/channels/search"));
        QPointer<QWidget> search = screen.view->currentPage();
        screen.tokens.set(DeviceTokenState::ready(std::nullopt));
        Screen::dropRetiredPages();
        QCOMPARE(screen.view->currentPage()->objectName(), QStringLiteral("LoginScreen"));
        QVERIFY(screen.view->signInPage()->isVisible());
        QVERIFY(!search);
        // Checks the widgets of each branch; the router's own stacks are checked in the router's
        // tests.
        for (int branch = 0; branch < kShellBranchCount; ++branch)
            QCOMPARE(screen.view->shell()->branchStack(branch)->count(), 0);

        screen.router.go(QStringLiteral("/pairing"));
        QCOMPARE(screen.view->currentPage()->objectName(), QStringLiteral("PairingScreen"));
        screen.tokens.set(DeviceTokenState::ready(QStringLiteral("qdv_new")));
        Screen::dropRetiredPages();
        QCOMPARE(screen.view->signInPage(), nullptr);
        QCOMPARE(screen.view->currentPage()->objectName(), QStringLiteral("ChannelsScreen"));
    }

    void theMouseBackButtonGoesBack()
    {
        Screen screen(900);
        screen.router.goBranch(3);
        screen.router.push(QStringLiteral("/player"));
        // The click lands on the shell's page while the player is open, yet it is the player that
        // closes first. The second click then falls back from the settings root to /channels.
        QTest::mouseClick(screen.view->currentPage(), Qt::BackButton);
        QCOMPARE(screen.router.location(), QStringLiteral("/settings"));
        QTest::mouseClick(screen.view->currentPage(), Qt::BackButton);
        QCOMPARE(screen.router.location(), QStringLiteral("/channels"));
        // Alt+Left is tried where there is nothing left to go back to, so the location must not
        // change.
        QTest::keyClick(screen.view->currentPage(), Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(screen.router.location(), QStringLiteral("/channels"));
    }
};

QAVI_TEST_THEMED_MAIN(TestRouterView)

#include "tst_router_view.moc"
