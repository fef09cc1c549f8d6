// The player's screens over the real now-playing controller, volume controller and local action
// gate: the route pages, the player screen, the bar, the mini player, the output gate and the
// issue banner, with screenshots in both languages.

#include "core/platform/method_channel.h"
#include "core/router/app_router.h"
#include "core/router/presentation/player_route_overlay.h"
#include "core/router/presentation/router_view.h"
#include "core/scope/device_token_source.h"
#include "core/theme/app_theme.h"
#include "core/widgets/equalizer.h"
#include "core/widgets/seek_bar.h"
#include "features/player/data/output/audio_output_monitor.h"
#include "features/player/data/output/audio_output_platform.h"
#include "features/player/domain/player_navigation.h"
#include "features/player/presentation/audio_output_gate.h"
#include "features/player/presentation/elided_label.h"
#include "features/player/presentation/modal_overlay.h"
#include "features/player/presentation/playback_controls.h"
#include "features/player/presentation/playback_issue_banner.h"
#include "features/player/presentation/player_bar.h"
#include "features/player/presentation/player_queue_views.h"
#include "features/player/presentation/player_route_pages.h"
#include "player_screens_world.h"
#include "support/task_probe.h"

#include "core/async/promise.h"
#include "support/test_main.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

// Lets the language be stored in a QVariant, which QTest data columns are made of;
// screenshots_data() uses it as a column type.
Q_DECLARE_METATYPE(AppLanguage)

namespace {

QString lang(AppLanguage language)
{
    return languageCode(language);
}

// The router and its view in a window of the given size, with the player's pages.
struct RoutedWindow {
    // A token that is already ready is handed to the router, so the tests start on a normal page;
    // after the player closes the location is /channels.
    DeviceTokenValue tokens{DeviceTokenState::ready(QStringLiteral("qdv_test"))};
    AppRouter router{tokens};
    QWidget window;
    RouterView *view = nullptr;

    // The window is shown and exposed before the constructor ends, so layouts have real sizes when
    // a test sends its first click.
    RoutedWindow(PlayerWorld &world, QSize size)
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new RouterView(router, playerPages(world.services()));
        layout->addWidget(view);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    // Looked up on each call, because the view's player page depends on whether the player is open
    // and on the window's width. Open the player before using it.
    QWidget *playerPage() const { return view->player()->page(); }
};

// A shell-like frame for screenshots: banner on top, content, and the bar (wide) or the floating
// mini player (narrow).
struct ShellShot {
    QWidget window;
    PlaybackIssueBannerHost *banner = nullptr;
    PlayerBar *bar = nullptr;
    MiniPlayer *mini = nullptr;

    // The ports default to empty, which is enough for as long as nobody presses the report button.
    ShellShot(PlayerWorld &world, QSize size, PlaybackIssueReportPorts ports = {})
    {
        // The id selector keeps this background off the child widgets. It takes effect through the
        // object name set next, and the styled background attribute makes the window paint it.
        window.setStyleSheet(QStringLiteral("QWidget#ShellShot { background: %1; }").arg(AppTheme::kBackgroundTop.name()));
        window.setObjectName(QStringLiteral("ShellShot"));
        window.setAttribute(Qt::WA_StyledBackground);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        banner = new PlaybackIssueBannerHost(*world.locale, std::move(ports), [](PlaybackIssueBannerCategory) {});
        layout->addWidget(banner);
        auto *content = new QLabel(world.locale->localizations().pick(u"Channels", u"Kênh"));
        content->setAlignment(Qt::AlignCenter);
        content->setFont(AppTheme::font(26, 700));
        content->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::kBorderDim.name()));
        // The stretch of 1 gives the content all spare height, which pushes the banner to the top
        // edge and the bar to the bottom.
        layout->addWidget(content, 1);
        // Same breakpoint as the player's pages: 600 is wide and gets the bar, 599 is narrow. The
        // mini player is a child of the window outside the layout, so it floats over the content
        // and needs placeMini().
        if (size.width() >= 600) {
            bar = new PlayerBar(world.services(), [] {}, [] {});
            layout->addWidget(bar);
        } else {
            mini = new MiniPlayer(world.services(), [] {}, &window);
        }
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        placeMini();
    }
    // Keeps a 12 px margin at the sides and the bottom. In a 400 x 560 window the mini player
    // lands at x 12, y 484, and is 376 wide and 64 high. Nothing calls this on a resize, so a test
    // that changes the layout calls it again.
    void placeMini()
    {
        if (mini)
            mini->setGeometry(12, window.height() - 12 - 64, window.width() - 24, 64);
    }
};

// The platform side of the output channel: scripted status answers and the picker's calls.
struct FakeOutputChannel {
    MethodChannelRegistry registry;
    QString status = QStringLiteral("unavailable");
    bool pickerOpens = true;
    int pickerCalls = 0;
    int queries = 0;
    // When set, a status query waits for it.
    std::shared_ptr<Promise<void>> holdQuery;

    // The handler captures this, so the channel object has to stay in place and be declared before
    // the platform that uses its registry.
    FakeOutputChannel()
    {
        registry.setHandler(channels::kAudioOutput.toString(), [this](MethodCall call) -> Task<MethodResult> {
            if (call.method == u"queryStatus") {
                // Counted before any wait, so a query that is being held already shows in the
                // number.
                ++queries;
                // The copy keeps the promise alive after a test has taken holdQuery away. The
                // status is read only after the wait, so a change made while the query is held is
                // the answer it returns.
                if (auto held = holdQuery) {
                    auto future = held->future();
                    co_await future;
                }
                co_return MethodResult::success(status);
            }
            if (call.method == u"showPicker") {
                ++pickerCalls;
                co_return MethodResult::success(pickerOpens);
            }
            // Other method names get the standard "not implemented" answer, as from a platform
            // that lacks them.
            co_return MethodResult::notImplemented();
        });
    }
};

} // namespace

// Each test builds its own world and widgets, so no playback, support or preference state carries
// over from one to the next.
class TestPlayerScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The two rows sit on either side of the breakpoint, so moving it by a single pixel makes one
    // of them fail.
    void thePlayerIsAPageWhenWideAndASheetWhenNarrow_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("viewClass");
        QTest::newRow("599") << 599 << "PlayerRouteSheet";
        QTest::newRow("600") << 600 << "PlayerRouteFullPage";
    }
    void thePlayerIsAPageWhenWideAndASheetWhenNarrow()
    {
        QFETCH(int, width);
        QFETCH(QString, viewClass);
        PlayerWorld world;
        world.play();
        RoutedWindow routed(world, QSize(width, 760));
        openPlayer(routed.router);
        // The spy is created after the first opening, so its count covers only the second call:
        // opening a player that is already open must not announce a change.
        QSignalSpy changes(&routed.router, &AppRouter::changed);
        openPlayer(routed.router);
        QCOMPARE(changes.count(), 0);
        QVERIFY(routed.playerPage());
        QCOMPARE(routed.playerPage()->objectName(), viewClass);
        // The screen is found inside the page instead of being built by the test, which shows that
        // both kinds of page host the same screen.
        auto *screen = routed.playerPage()->findChild<PlayerScreen *>();
        QVERIFY(screen);
        QCOMPARE(screen->shown(), PlayerScreen::Shown::body);
        // Collapse pops the player and nothing else.
        QTest::mouseClick(screen->collapseButton(), Qt::LeftButton);
        QVERIFY(!routed.router.state().playerOpen);
        QCOMPARE(routed.router.location(), QStringLiteral("/channels"));
    }

    // Pins the closing distance between 60 and 90 px without naming the exact value.
    void aSixtyPixelDragLeavesTheSheetOpenANinetyPixelDragClosesIt()
    {
        PlayerWorld world;
        world.play();
        RoutedWindow routed(world, QSize(420, 760));
        openPlayer(routed.router);
        auto *sheet = qobject_cast<PlayerRouteSheet *>(routed.playerPage());
        QVERIFY(sheet);
        // Presses near the top edge, moves half the way and releases at the full distance. The
        // move is sent by hand with the left button listed as held; the button field is NoButton
        // because a move does not change one.
        auto drag = [sheet](int distance) {
            const QPoint start(sheet->width() / 2, 4);
            QTest::mousePress(sheet, Qt::LeftButton, {}, start);
            QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(0, distance / 2)),
                             sheet->mapToGlobal(QPointF(start + QPoint(0, distance / 2))), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(sheet, &move);
            QTest::mouseRelease(sheet, Qt::LeftButton, {}, start + QPoint(0, distance));
        };
        drag(60);
        QVERIFY(routed.router.state().playerOpen);
        // The travelled distance must be back at zero after the short drag. Otherwise 60 + 90
        // would be added up, and the second drag would prove nothing about its own length.
        QCOMPARE(sheet->drag().sum(), 0.0);
        drag(90);
        QVERIFY(!routed.router.state().playerOpen);
    }

    // The screen is built before anything plays, so it passes from the loading view to the body by
    // following the state, not by being created anew.
    void theScreenFollowsTheState()
    {
        PlayerWorld world;
        PlayerScreen screen(world.services(), [] {}, [](const QString &) {});
        screen.resize(420, 800);
        screen.show();
        QCOMPARE(screen.shown(), PlayerScreen::Shown::loading);
        world.play();
        // 65 s into a 185 s track gives the two texts checked below, 1:05 and 3:05.
        world.engineReports(PlaybackProcessingState::ready, true, 65s);
        QCOMPARE(screen.shown(), PlayerScreen::Shown::body);
        QCOMPARE(screen.positionLabel()->text(), QStringLiteral("1:05"));
        QCOMPARE(screen.durationLabel()->text(), QStringLiteral("3:05"));
        QVERIFY(screen.seekBar()->isVisible());
        QVERIFY(screen.playlistLink()->isVisible());
        QVERIFY(screen.linkNavigates());
        QVERIFY(!screen.offlineBadge()->isVisible());
        QCOMPARE(screen.deviceLabel()->text(), QStringLiteral("Device: Quầy bar — Tầng 1"));
        QCOMPARE(screen.controls()->playButton()->label(), QStringLiteral("Pause"));
        QVERIFY(screen.controls()->shuffleButton()->isVisible());
    }

    // A live stream has no length or playlist to move in, so seek bar, times, link and mode
    // buttons are hidden while play/pause stays. The live flag comes from demoContext(true).
    void aLiveStateHidesSeekTimesLinkAndModes()
    {
        PlayerWorld world;
        PlayerScreen screen(world.services(), [] {}, [](const QString &) {});
        screen.resize(420, 800);
        screen.show();
        world.play(true);
        world.engineReports(PlaybackProcessingState::ready, true);
        QVERIFY(world.now().isLive);
        QVERIFY(!screen.seekBar()->isVisible());
        QVERIFY(!screen.positionLabel()->isVisible());
        QVERIFY(!screen.playlistLink()->isVisible());
        QVERIFY(!screen.controls()->shuffleButton()->isVisible());
        QVERIFY(!screen.controls()->loopButton()->isVisible());
        QVERIFY(screen.controls()->playButton()->isVisible());
    }

    // The same click is made twice, once while buffering and once when ready. Only the state
    // differs, so the missing first seek is due to the state and not to where the click landed.
    void seeksOnlyWhenReady()
    {
        PlayerWorld world;
        PlayerBar bar(world.services(), [] {}, [] {});
        bar.resize(1000, 84);
        bar.show();
        world.play();
        world.engineReports(PlaybackProcessingState::buffering, false);
        auto *seek = bar.seekBar();
        // The scripted engine records calls as text such as "seek:92500"; counting by prefix finds
        // seeks to whatever position. The count before the click is the baseline.
        const int seeksBefore = world.engine.count(QStringLiteral("seek:"));
        QTest::mouseClick(seek, Qt::LeftButton, {}, QPoint(seek->width() / 2, seek->height() / 2));
        world.time.runDue();
        QCOMPARE(world.engine.count(QStringLiteral("seek:")), seeksBefore);
        QVERIFY(bar.playButton()->showsRing());

        world.engineReports(PlaybackProcessingState::ready, true);
        QTest::mouseClick(seek, Qt::LeftButton, {}, QPoint(seek->width() / 2, seek->height() / 2));
        world.time.runDue();
        QCOMPARE(world.engine.count(QStringLiteral("seek:")), seeksBefore + 1);
        // The prefix "seek:" is five characters long, so what follows is the target in
        // milliseconds.
        const qint64 target = world.engine.calls.filter(QStringLiteral("seek:")).last().mid(5).toLongLong();
        // Half of 185 s, within one pixel of the bar.
        QVERIFY2(qAbs(target - 92500) <= 185000 / seek->width() + 1, qPrintable(QString::number(target)));
    }

    // Holding the override open makes the waiting visible: the taps are taken, but neither may
    // touch the engine or the intent until the support session has ended.
    void playbackActionsPassTheLocalActionGate()
    {
        PlayerWorld world;
        PlayerBar bar(world.services(), [] {}, [] {});
        bar.resize(1000, 84);
        bar.show();
        world.play();
        world.engineReports(PlaybackProcessingState::ready, true);
        world.supportActive = true;
        world.holdOverride = std::make_shared<Promise<void>>();
        const int pausesBefore = world.engine.count(QStringLiteral("pause"));
        // Two quick taps during an active support session: one local override, then both taps.
        QTest::mouseClick(bar.playButton(), Qt::LeftButton);
        QTest::mouseClick(bar.playButton(), Qt::LeftButton);
        // The second tap joins the override already under way instead of starting another one.
        QCOMPARE(world.localOverrides, 1);
        QCOMPARE(world.engine.count(QStringLiteral("pause")), pausesBefore);
        QCOMPARE(world.now().intent, PlaybackIntent::playing);
        world.holdOverride->setValue();
        world.time.runDue();
        // Pause, then play again.
        QCOMPARE(world.now().intent, PlaybackIntent::playing);
        QCOMPARE(world.engine.count(QStringLiteral("pause")), pausesBefore + 1);
        QCOMPARE(world.localOverrides, 1);
    }

    // Three slider values arrive while the override is held. They must share that one override,
    // and afterwards the last value wins.
    void aVolumeDragSharesOneOverrideAndCommitsOnRelease()
    {
        PlayerWorld world;
        PlayerBar bar(world.services(), [] {}, [] {});
        bar.resize(1100, 84);
        bar.show();
        world.play();
        world.supportActive = true;
        auto *slider = bar.volumeControl()->slider();
        QVERIFY(slider->isVisible());
        const QString key = world.volume->storageKey();
        world.holdOverride = std::make_shared<Promise<void>>();
        slider->setSliderDown(true);
        // The slider counts in thousandths, so 300 means level 0.3.
        slider->setValue(600);
        slider->setValue(400);
        slider->setValue(300);
        QCOMPARE(world.localOverrides, 1);
        // Read straight after this call without running the virtual time: the waiting change is
        // applied as soon as the override ends.
        world.holdOverride->setValue();
        QCOMPARE(world.volume->value().level, 0.3);
        // Not stored while dragging.
        QCOMPARE(VolumeController::storedLevel(*world.preferences, key), 1.0);
        // Releasing the handle is what writes the level. Until then the stored value reads 1.0, so
        // a drag does not write the preferences at each step.
        slider->setSliderDown(false);
        QCOMPARE(VolumeController::storedLevel(*world.preferences, key), 0.3);

        // Dragging to 0 mutes and shows "Unmute"; the mute button brings the level back.
        slider->setSliderDown(true);
        // By now the support session has ended, so this drag needs no further override. The zero
        // must not replace the remembered level, as unmuting has to bring the slider back to 300.
        slider->setValue(0);
        slider->setSliderDown(false);
        QVERIFY(world.volume->value().muted);
        QCOMPARE(bar.volumeControl()->muteButton()->toolTip(), QStringLiteral("Unmute"));
        QTest::mouseClick(bar.volumeControl()->muteButton(), Qt::LeftButton);
        QVERIFY(!world.volume->value().muted);
        QCOMPARE(slider->value(), 300);
    }

    // The control drops its parts as space shrinks: the slider goes first and then the button, so
    // at 30 px neither is left.
    void volumeControlShowsWhatItsWidthAllows_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("button");
        QTest::addColumn<bool>("slider");
        QTest::newRow("30") << 30 << false << false;
        QTest::newRow("60") << 60 << true << false;
        QTest::newRow("84") << 84 << true << true;
    }
    void volumeControlShowsWhatItsWidthAllows()
    {
        QFETCH(int, width);
        PlayerWorld world;
        VolumeControl control(*world.model, world.locale->localizations());
        control.resize(width, 36);
        control.show();
        // QTEST compares with the named data column itself, which is why the two flags are not
        // fetched like the width.
        QTEST(control.muteButton()->isVisible(), "button");
        QTEST(control.slider()->isVisible(), "slider");
    }

    // Walks the idle bar through its three faces: nothing loaded, failed with a retry, and loading
    // again. The failure comes from the repository, so the retry has to go back there to recover.
    void theIdleBarsRetryReloadsTheSelection()
    {
        PlayerWorld world;
        world.repository.failures.insert(QString(), std::make_exception_ptr(std::runtime_error("service down")));
        PlayerBar bar(world.services(), [] {}, [] {});
        bar.resize(1000, 84);
        bar.show();
        QVERIFY(bar.isIdle());
        QCOMPARE(bar.titleLabel()->toolTip(), QStringLiteral("Nothing playing yet"));
        // The failure is rethrown to whoever awaits build(). It is expected here, so it is
        // swallowed and the test goes on with what the bar shows.
        try {
            test::await(world.controller->build());
        } catch (...) {
        }
        // The test runs build() itself, so it also has to tell the model that the build has ended;
        // the bar's message is checked after that.
        world.model->noteBuildEnded();
        QCOMPARE(bar.titleLabel()->toolTip(), QStringLiteral("Couldn't load playback"));
        QVERIFY(bar.retryButton()->isVisible());
        QVERIFY(!bar.openButton()->isEnabled());
        const int callsBefore = int(world.repository.calls.size());

        world.repository.failures.clear();
        // Stored under the same key as the earlier failure, so the retry asks the same question
        // and now gets a context.
        world.repository.contexts.insert(QString(), demoContext());
        // Holds back the repository's answer, which keeps the reload open long enough to look at
        // the bar in between.
        world.repository.gate = std::make_shared<Promise<void>>();
        auto held = world.repository.gate;
        QTest::mouseClick(bar.retryButton(), Qt::LeftButton);
        // The call is made during the click itself, before the virtual time runs, so the retry
        // really asks the repository again.
        QVERIFY(world.repository.calls.size() > callsBefore);
        // While it reloads: the idle bar without message, the queue button disabled.
        QCOMPARE(bar.titleLabel()->toolTip(), QStringLiteral("Nothing playing yet"));
        QVERIFY(bar.queueButton()->isVisible());
        QVERIFY(!bar.queueButton()->isEnabled());
        held->setValue();
        world.time.runDue();
        // Polls, since the bar may need the event loop to take over the settled state.
        QTRY_VERIFY(!bar.isIdle());
        QCOMPARE(bar.titleLabel()->toolTip(), QStringLiteral("Blue in Green"));
    }

    // Two rows contain characters that a rich text reader could take for markup. The plain row
    // covers the other branch, in which the tooltip is the bare title.
    void titlesThatLookLikeMarkupShowAsWritten_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("escaped");
        QTest::newRow("plain") << QStringLiteral("Blue in Green") << false;
        QTest::newRow("angle brackets") << QStringLiteral("a < b > c") << true;
        QTest::newRow("tags") << QStringLiteral("<b>Bar</b> & <i>Lounge</i>") << true;
    }
    void titlesThatLookLikeMarkupShowAsWritten()
    {
        QFETCH(QString, title);
        QFETCH(bool, escaped);
        ElidedLabel label;
        label.setFullText(title);
        QCOMPARE(label.text(), title);
        // A QLabel guesses the format of its text by default; with plain text fixed, the title is
        // drawn letter for letter.
        QCOMPARE(label.textFormat(), Qt::PlainText);
        if (!escaped) {
            QCOMPARE(label.toolTip(), title);
            return;
        }
        // Tooltips have no format setting of their own, so such a title must be escaped. The check
        // is for containing the escaped title, which leaves room for markup around it.
        QVERIFY(!label.toolTip().contains(u"<b>"));
        QVERIFY(label.toolTip().contains(title.toHtmlEscaped()));
        // What the tooltip shows is the title itself.
        QTextDocument shown;
        shown.setHtml(label.toolTip());
        QCOMPARE(shown.toPlainText(), title);
    }

    // The window is already visible when the mini player is checked, so its being hidden is its
    // own doing and not its parent's.
    void theMiniPlayerAppearsOnceTheStateSettles()
    {
        PlayerWorld world;
        QWidget window;
        // The window owns the mini player as its child, so there is no delete here.
        auto *mini = new MiniPlayer(world.services(), [] {}, &window);
        window.resize(400, 300);
        window.show();
        QVERIFY(!mini->isVisible());
        world.play();
        world.engineReports(PlaybackProcessingState::ready, true);
        QVERIFY(mini->isVisible());
        QVERIFY(mini->equalizer()->isPlaying());
        QTest::mouseClick(mini->playButton(), Qt::LeftButton);
        world.time.runDue();
        QCOMPARE(world.now().intent, PlaybackIntent::paused);
    }

    // These widths are the screen's own, since the screen is shown without a router; the queue
    // follows the same 599/600 boundary.
    void theQueueOpensAsASheetWhenNarrowAndJumps_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("kind");
        QTest::newRow("599") << 599 << "QueueBottomSheet";
        QTest::newRow("600") << 600 << "QueueDialog";
    }
    void theQueueOpensAsASheetWhenNarrowAndJumps()
    {
        QFETCH(int, width);
        QFETCH(QString, kind);
        PlayerWorld world;
        world.play();
        world.engineReports(PlaybackProcessingState::ready, true);
        PlayerScreen screen(world.services(), [] {}, [](const QString &) {});
        screen.resize(width, 800);
        screen.show();
        // The QPointer turns null when the overlay is deleted, so the later wait for !overlay
        // checks that the queue is gone and not merely hidden.
        QPointer<ModalOverlay> overlay = screen.openQueue();
        QCOMPARE(overlay->objectName(), kind);
        auto *sheet = overlay->findChild<QueueSheet *>();
        const auto tiles = sheet->list()->tiles();
        QCOMPARE(tiles.size(), 3);
        // The playing track is marked as current; the tiles after it lead with their place in the
        // queue, counted from 1.
        QVERIFY(tiles[0]->isCurrent());
        QCOMPARE(tiles[1]->leadingText(), QStringLiteral("2"));
        QCOMPARE(tiles[2]->leadingText(), QStringLiteral("3"));
        // One tap does two things: it jumps to the third track and closes the queue. The side
        // panel behaves differently and stays open.
        QTest::mouseClick(tiles[2], Qt::LeftButton);
        world.time.runDue();
        QTRY_VERIFY(!overlay);
        QCOMPARE(world.now().track.id, QStringLiteral("t3"));
    }

    // Follows one gate through a whole story, so the steps build on each other: dialogsShown()
    // counts up over the test, and only a loss after the output was available again may raise it.
    void theOutputGateShowsOneDialogAndRespectsAHandClose()
    {
        PlayerWorld world;
        FakeOutputChannel channel;
        MethodChannelAudioOutputPlatform platform(channel.registry);
        AudioOutputMonitor monitor(platform, world.time);
        QWidget window;
        window.resize(900, 640);
        window.show();
        QStringList opened;
        AudioOutputGate gate({monitor, platform, *world.locale, QStringLiteral("https://help.example/sound"),
                              [&opened](const QUrl &url) {
                                  opened << url.toString();
                                  return true;
                              }},
                             &window);
        // The monitor's first check waits on the virtual time, so it must be run before a dialog
        // can appear.
        world.time.runDue();
        QTRY_VERIFY(gate.dialog());
        QCOMPARE(gate.dialogsShown(), 1);
        // The monitor keeps re-checking while unavailable: still one dialog.
        world.time.advance(AudioOutputMonitor::kRecheckInterval);
        world.time.advance(AudioOutputMonitor::kRecheckInterval);
        // The first check and the two rechecks make at least three queries. This shows the monitor
        // really asked again, so the unchanged dialog count means something.
        QVERIFY(channel.queries >= 3);
        QCOMPARE(gate.dialogsShown(), 1);

        auto *dialog = gate.dialog()->findChild<AudioOutputUnavailableDialog *>();
        QVERIFY(!dialog->stillMissingParagraph()->isVisibleTo(dialog));
        // Try again while still unavailable.
        channel.status = QStringLiteral("unavailable");
        // The answer is still "unavailable", so the retry fails: the dialog adds its extra
        // paragraph and offers the button again.
        QTest::mouseClick(dialog->retryButton(), Qt::LeftButton);
        world.time.runDue();
        QTRY_VERIFY(dialog->lastRetryFailed());
        QVERIFY(dialog->stillMissingParagraph()->isVisibleTo(dialog));
        QVERIFY(dialog->retryButton()->isEnabled());
        // The sound-settings button calls the channel; a picker that cannot open says so.
        channel.pickerOpens = false;
        QTest::mouseClick(dialog->settingsButton(), Qt::LeftButton);
        world.time.runDue();
        QCOMPARE(channel.pickerCalls, 1);
        QTRY_VERIFY(window.findChild<QLabel *>(QStringLiteral("TransientMessage")));
        // The cast gives the test a button to click; the opened list then holds the address handed
        // to the gate, so the link goes through the given opener and not to a real browser.
        QTest::mouseClick(qobject_cast<QPushButton *>(dialog->guideLink()), Qt::LeftButton);
        QCOMPARE(opened, QStringList{QStringLiteral("https://help.example/sound")});

        // Closed by hand while still unavailable: it stays closed across rechecks.
        QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(!gate.dialog());
        world.time.advance(AudioOutputMonitor::kRecheckInterval);
        QCOMPARE(gate.dialogsShown(), 1);
        // The output comes back and is lost again: a new dialog; back once more: it closes itself.
        channel.status = QStringLiteral("available");
        // Checks are awaited directly here, so each change of status has been taken in before the
        // next one is set. Without that, the short return of the output could go unnoticed.
        test::await(monitor.check(AudioOutputCheckReason::userRetry));
        channel.status = QStringLiteral("unavailable");
        test::await(monitor.check(AudioOutputCheckReason::userRetry));
        QCOMPARE(gate.dialogsShown(), 2);
        QVERIFY(gate.dialog());
        channel.status = QStringLiteral("available");
        test::await(monitor.check(AudioOutputCheckReason::userRetry));
        QTRY_VERIFY(!gate.dialog());
    }

    // The two offline categories offer no report button, the five others do.
    void theBannerOffersReportsOnlyWhereTheServiceCanLook_data()
    {
        QTest::addColumn<PlaybackIssueBannerCategory>("category");
        QTest::addColumn<bool>("report");
        using C = PlaybackIssueBannerCategory;
        QTest::newRow("offline from cache") << C::offlinePlayingFromCache << false;
        QTest::newRow("offline silent") << C::offlineSilent << false;
        QTest::newRow("network blocked") << C::networkBlocked << true;
        QTest::newRow("network slow") << C::networkSlow << true;
        QTest::newRow("storage") << C::storageUnavailable << true;
        QTest::newRow("output missing") << C::audioOutputMissing << true;
        QTest::newRow("service") << C::serviceSideError << true;
    }
    void theBannerOffersReportsOnlyWhereTheServiceCanLook()
    {
        QFETCH(PlaybackIssueBannerCategory, category);
        QFETCH(bool, report);
        PlayerWorld world;
        PlaybackIssueBannerHost host(*world.locale, {}, [](PlaybackIssueBannerCategory) {});
        host.resize(900, 60);
        host.show();
        host.setState({PlaybackIssueBannerIssue{category, true}, std::nullopt});
        QCOMPARE(host.banner()->reportButton()->isVisible(), report);
        // The button and the free function are checked against the same column, so the rule and
        // the view cannot drift apart.
        QCOMPARE(playbackIssueAllowsReport(category), report);
        // The note is a fixed prefix and the category's key, for example
        // "playback_issue=network_slow".
        QCOMPARE(playbackIssueReportNote(category), u"playback_issue=" + playbackIssueCategoryKey(category));
        // Cached playback is the only category with the first colour, since music is still running
        // there; the others share the second.
        QCOMPARE(host.banner()->background(),
                 category == PlaybackIssueBannerCategory::offlinePlayingFromCache ? QColor(0xBB, 0x9A, 0x76)
                                                                                  : QColor(0xEA, 0x83, 0x75));
    }

    // The output message has two forms: with a device name it says where the speaker is missing,
    // and without one it stays general. The name goes into the translated sentence, not onto its
    // end.
    void bannerTexts()
    {
        const AppLocalizations en(AppLanguage::en);
        const PlaybackIssueBannerIssue missing{PlaybackIssueBannerCategory::audioOutputMissing, false};
        QCOMPARE(playbackIssueMessage(en, missing, std::nullopt), QStringLiteral("No speaker or audio output found."));
        QCOMPARE(playbackIssueMessage(en, missing, QStringLiteral("Bar")), QStringLiteral("No speaker found for Bar."));
        QCOMPARE(playbackIssueMessage(AppLocalizations(AppLanguage::vi), missing, QStringLiteral("Bar")),
                 QStringLiteral("Không tìm thấy loa cho Bar."));
        const PlaybackIssueBannerIssue cache{PlaybackIssueBannerCategory::offlinePlayingFromCache, false};
        QCOMPARE(playbackIssueMessage(en, cache, std::nullopt),
                 QStringLiteral("Lost connection to the server — saved music is running out and may stop"));
        QCOMPARE(playbackStatusMessage(en, PlaybackStatusNoteKind::outsideScheduledHours),
                 QStringLiteral("Outside scheduled hours"));
    }

    // The ports stand in for consent, sending and delivery, so each stage is triggered by hand.
    // Ports capture locals by reference: changing consent later alters what the host is told,
    // although the host was given its ports earlier.
    void theReportFlow()
    {
        PlayerWorld world;
        bool consent = true;
        std::shared_ptr<Promise<std::optional<ReportUploadStatus>>> sending;
        QStringList notes;
        QObject deliveries;
        QList<std::function<void(const QString &)>> listeners;
        QSet<QString> delivered;
        PlaybackIssueReportPorts ports;
        ports.standingConsent = [&consent] { return consent; };
        // Each send makes a new promise and leaves it in the shared variable. The test can thus
        // finish the latest send when it likes, and look at "Sending…" before that.
        ports.send = [&](QString note) -> Task<std::optional<ReportUploadStatus>> {
            notes << note;
            sending = std::make_shared<Promise<std::optional<ReportUploadStatus>>>();
            auto future = sending->future();
            co_return co_await future;
        };
        ports.lastQueuedRunId = [] { return std::optional<QString>(QStringLiteral("run-9")); };
        ports.wasQueuedRunDelivered = [&delivered](const QString &id) { return delivered.contains(id); };
        // Only stores the listener so the test can call it directly. The port has to return a
        // connection, so a harmless one to the context's destroyed signal is made.
        ports.subscribeDelivered = [&listeners](QObject *context, std::function<void(const QString &)> on) {
            listeners << on;
            return QObject::connect(context, &QObject::destroyed, [] {});
        };
        PlaybackIssueBannerHost host(*world.locale, ports, [](PlaybackIssueBannerCategory) {});
        host.resize(900, 60);
        host.show();
        host.setState({PlaybackIssueBannerIssue{PlaybackIssueBannerCategory::networkSlow}, std::nullopt});
        auto *button = host.banner()->reportButton();

        // Standing consent: straight to "Sending…", no dialog.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(host.reportStatus(), ReportUploadStatus::sending);
        QVERIFY(!host.window()->findChild<ModalOverlay *>());
        QCOMPARE(button->toolTip(), QStringLiteral("Sending…"));
        QVERIFY(!button->isEnabled());
        QCOMPARE(notes, QStringList{QStringLiteral("playback_issue=network_slow")});
        // Queued while offline, then delivered later: "Sent".
        sending->setValue(ReportUploadStatus::queued);
        QCOMPARE(button->toolTip(), QStringLiteral("Saved, will send later"));
        QCOMPARE(listeners.size(), 1);
        // Another run's delivery must leave the status alone; only run-9, the id given by
        // lastQueuedRunId, turns it into "Sent".
        listeners[0](QStringLiteral("run-other"));
        QCOMPARE(host.reportStatus(), ReportUploadStatus::queued);
        listeners[0](QStringLiteral("run-9"));
        QCOMPARE(host.reportStatus(), ReportUploadStatus::sent);
        QCOMPARE(button->toolTip(), QStringLiteral("Sent"));

        // A new category starts again at "Send report"; a late result of the old one is dropped.
        host.setState({PlaybackIssueBannerIssue{PlaybackIssueBannerCategory::storageUnavailable}, std::nullopt});
        QCOMPARE(host.reportStatus(), ReportUploadStatus::idle);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(host.reportStatus(), ReportUploadStatus::sending);
        host.setState({PlaybackIssueBannerIssue{PlaybackIssueBannerCategory::serviceSideError}, std::nullopt});
        QCOMPARE(button->toolTip(), QStringLiteral("Send report"));
        // This finishes the send begun for the storage category after the banner has moved on. The
        // host must ignore it, or the new category would show a failure it never had.
        sending->setValue(ReportUploadStatus::failed);
        QCOMPARE(host.reportStatus(), ReportUploadStatus::idle);

        // Without standing consent the dialog asks; cancelling sends nothing.
        consent = false;
        QTest::mouseClick(button, Qt::LeftButton);
        auto *overlay = host.window()->findChild<ModalOverlay *>(QStringLiteral("ReportConfirmOverlay"));
        QVERIFY(overlay);
        QTest::mouseClick(overlay->findChild<QPushButton *>(QStringLiteral("cancel")), Qt::LeftButton);
        QCOMPARE(host.reportStatus(), ReportUploadStatus::idle);
        // The overlay goes away through the event loop. Waiting for that makes sure the next
        // search by name finds the new dialog and not the old one.
        QTRY_VERIFY(!host.window()->findChild<ModalOverlay *>(QStringLiteral("ReportConfirmOverlay")));
        // The two notes are from the network and storage sends above; cancelling added none.
        QCOMPARE(notes.size(), 2);
        QTest::mouseClick(button, Qt::LeftButton);
        overlay = host.window()->findChild<ModalOverlay *>(QStringLiteral("ReportConfirmOverlay"));
        QTRY_VERIFY(overlay && overlay->isVisible());
        QTest::mouseClick(overlay->findChild<QPushButton *>(QStringLiteral("confirm")), Qt::LeftButton);
        QCOMPARE(host.reportStatus(), ReportUploadStatus::sending);
        // No status: another send was running; the button offers the report again.
        sending->setValue(std::nullopt);
        QCOMPARE(host.reportStatus(), ReportUploadStatus::idle);
        QVERIFY(button->isEnabled());
    }

    // A confirmation still open when its window goes away ends its caller's wait as cancelled.
    void aReportConfirmationWhoseWindowGoesAwayEndsItsWait()
    {
        auto window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
        // The probe starts the task and keeps its result, so the test can see it waiting on the
        // open dialog and later read how it ended.
        TaskProbe<bool> probe(PlaybackIssueBannerHost::confirmPlaybackIssueReport(
            window.get(), AppLocalizations(AppLanguage::en), [] { return false; }));
        QVERIFY(window->findChild<ModalOverlay *>(QStringLiteral("ReportConfirmOverlay")));
        QVERIFY(!probe.done());
        // Destroys the overlay together with its window. The wait has to end within this
        // statement, as no event loop runs before the check; a caller left waiting would never
        // resume.
        window.reset();
        QVERIFY(probe.failed());
        // The end must be the cancellation type and not a plain "no", so a caller can tell a
        // vanished window from a refusal.
        QVERIFY_THROWS_EXCEPTION(OperationCancelled, std::rethrow_exception(probe.error()));
    }

    void theBannerLayoutAt599And600()
    {
        PlayerWorld world;
        PlaybackIssueBannerHost host(*world.locale, {}, [](PlaybackIssueBannerCategory) {});
        host.setState({PlaybackIssueBannerIssue{PlaybackIssueBannerCategory::networkBlocked}, std::nullopt});
        host.show();
        auto *banner = host.banner();
        // The breakpoint applies to the room inside the padding, not to the outer width. Adding
        // the padding here makes the content exactly 599 and then 600 px wide.
        const int padding = PlaybackIssueBanner::kPaddingStart + PlaybackIssueBanner::kPaddingEnd;
        host.resize(599 + padding, 120);
        // A resize reaches the banner through the layout, so its width is awaited before the
        // arrangement is checked.
        QTRY_COMPARE(banner->width(), 599 + padding);
        QVERIFY(!banner->isSingleRow());
        QVERIFY(banner->reportButton()->y() > banner->messageLabel()->y());
        host.resize(600 + padding, 120);
        QTRY_COMPARE(banner->width(), 600 + padding);
        QVERIFY(banner->isSingleRow());
        QVERIFY(banner->reportButton()->x() > banner->messageLabel()->geometry().right());
        // Caps the button at 40 percent of the content, 240 px here, which leaves the larger share
        // to the message.
        QVERIFY(banner->reportButton()->width() <= 600 * 0.4);
        // A window 600 px wide leaves its content only 576.
        host.resize(600, 120);
        QTRY_VERIFY(!banner->isSingleRow());
    }


    // One row has a channel to go to, the other a list without one. In both the link is clicked,
    // but only the first may open anything.
    void playlistLinkAndBadge_data()
    {
        QTest::addColumn<QString>("channelId");
        QTest::addColumn<bool>("navigates");
        QTest::newRow("channel") << "ch-7" << true;
        QTest::newRow("ad-hoc list") << "" << false;
    }
    void playlistLinkAndBadge()
    {
        QFETCH(QString, channelId);
        QFETCH(bool, navigates);
        PlayerWorld world(AppLanguage::vi);
        // Marked as available before playback starts, so the badge belongs to the first track's
        // settled state.
        world.offline.available.insert(QStringLiteral("t1"));
        auto context = demoContext();
        // The id is replaced on the context and on its tracks, since demoContext() fills in both.
        context.channelId = channelId;
        for (auto &t : context.tracks)
            t.channelId = channelId;
        spawn(world.controller->playContext(context, 0), QStringLiteral("test"));
        world.time.runDue();
        QStringList opened;
        // Unlike in the other tests, the screen is created after playback has started. It must
        // read the present state at construction and cannot count on a later change.
        PlayerScreen screen(world.services(), [] {}, [&opened](const QString &id) { opened << id; });
        screen.resize(420, 800);
        screen.show();
        QCOMPARE(screen.linkNavigates(), navigates);
        QTest::mouseClick(screen.playlistLink(), Qt::LeftButton, {}, QPoint(screen.playlistLink()->width() / 2, 6));
        QCOMPARE(opened, navigates ? QStringList{channelId} : QStringList{});
        QVERIFY(screen.offlineBadge()->isVisible());
        QCOMPARE(screen.offlineBadge()->accessibleName(), QStringLiteral("Offline"));
        QCOMPARE(screen.deviceLabel()->text(), QStringLiteral("Thiết bị: Quầy bar — Tầng 1"));
    }

    // Minutes are not folded into hours: 3900 s reads "65:00".
    void theClockTexts()
    {
        PlayerWorld world;
        PlayerScreen screen(world.services(), [] {}, [](const QString &) {});
        screen.resize(420, 800);
        screen.show();
        // The third track lasts 65 minutes.
        world.play(false, 2);
        QCOMPARE(screen.durationLabel()->text(), QStringLiteral("65:00"));
        // No known duration: no progress and 0:00.
        auto context = demoContext();
        // A zero duration stands for an unknown one. Progress must then be 0.0, as dividing a
        // position by it would give no usable number.
        context.tracks[0].duration = Duration::zero();
        spawn(world.controller->playContext(context, 0), QStringLiteral("test"));
        world.time.runDue();
        QCOMPARE(screen.durationLabel()->text(), QStringLiteral("0:00"));
        QCOMPARE(world.now().progress(), 0.0);
    }

    void modeButtonsAndTheBufferingRing()
    {
        PlayerWorld world;
        PlayerScreen screen(world.services(), [] {}, [](const QString &) {});
        screen.resize(420, 800);
        screen.show();
        world.play();
        auto *controls = screen.controls();
        // Set on the controller and not through a button, so the test starts from a known loop
        // state. The model is then notified before the button's text is read.
        world.controller->setLoopAll(false);
        world.model->noteBuildEnded();
        QCOMPARE(controls->loopButton()->toolTip(), QStringLiteral("Loop off"));
        QVERIFY(!controls->loopButton()->isActive());
        QTest::mouseClick(controls->loopButton(), Qt::LeftButton);
        QCOMPARE(controls->loopButton()->toolTip(), QStringLiteral("Loop all"));
        QVERIFY(controls->loopButton()->isActive());
        QVERIFY(!controls->shuffleButton()->isActive());
        // Checked at both ends: the controller's option has changed, and the button shows it.
        QTest::mouseClick(controls->shuffleButton(), Qt::LeftButton);
        QVERIFY(world.controller->options().shuffleEnabled);
        QVERIFY(controls->shuffleButton()->isActive());

        // Buffering: the ring turns over the circle, which still toggles.
        world.engineReports(PlaybackProcessingState::buffering, false);
        auto *play = controls->playButton();
        QVERIFY(play->showsRing());
        QCOMPARE(play->stateValue(), QStringLiteral("Buffering"));
        // Compares with the intent before the click instead of a fixed value: what matters is that
        // the click toggles even while the ring is shown.
        const auto before = world.now().intent;
        QTest::mouseClick(play, Qt::LeftButton, {}, play->rect().center());
        world.time.runDue();
        QVERIFY(world.now().intent != before);
    }

    // Three ways to fit: all in one row at 300, the mode buttons on a row of their own at 250, and
    // scaling once even the live controls are too wide. These need 160 px, so 100 px gives 100 /
    // 160 = 0.625.
    void controlsFitNarrowWidths_data()
    {
        QTest::addColumn<bool>("live");
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("scale");
        QTest::newRow("300 with modes") << false << 300 << 1.0;
        QTest::newRow("250 stacked") << false << 250 << 1.0;
        QTest::newRow("live 100, scaled down") << true << 100 << 100.0 / 160.0;
    }
    void controlsFitNarrowWidths()
    {
        QFETCH(bool, live);
        QFETCH(int, width);
        QFETCH(double, scale);
        PlayerWorld world;
        PlaybackControls controls(*world.model, world.locale->localizations());
        controls.setLive(live);
        controls.resize(width, 160);
        controls.show();
        QCOMPARE(controls.scale(), scale);
        for (QWidget *button : {static_cast<QWidget *>(controls.previousButton()), static_cast<QWidget *>(controls.nextButton())}) {
            QVERIFY(button->geometry().left() >= 0);
            // QRect::right() is the last pixel inside the rectangle, so it must be below the
            // width; equal to it would already be one pixel outside.
            QVERIFY(button->geometry().right() < width);
        }
    }

    // The bar's queue button and the panel's close button toggle one shared open state, so the
    // first click sets it and the last one clears it. The jump in between must leave the panel in
    // place.
    void theSidePanelJumpsAndStaysOpen()
    {
        PlayerWorld world;
        world.play();
        QueueSidebarOpenState open;
        PlayerBar bar(world.services(), [] {}, [&open] { open.toggle(); });
        bar.resize(1000, 84);
        bar.show();
        QTest::mouseClick(bar.queueButton(), Qt::LeftButton);
        QVERIFY(open.value());
        QueueSidebarPanel panel(*world.model, world.locale->localizations(), nullptr, [&open] { open.toggle(); });
        panel.resize(QueueSidebarPanel::kWidth, 600);
        panel.show();
        QTest::mouseClick(panel.list()->tiles().at(1), Qt::LeftButton);
        world.time.runDue();
        QCOMPARE(world.now().track.id, QStringLiteral("t2"));
        // The tiles are fetched again on each attempt, because the list may be rebuilt after the
        // jump and earlier pointers would then be stale.
        QTRY_VERIFY(panel.list()->tiles().size() == 3 && panel.list()->tiles().at(1)->isCurrent());
        QVERIFY(panel.isVisible());
        QTest::mouseClick(panel.findChild<QToolButton *>(QStringLiteral("closeQueue")), Qt::LeftButton);
        QVERIFY(!open.value());
    }

    // Nothing is played, so there is no settled state to list; the sheet must still open with its
    // title and zero tiles.
    void anEmptyQueueShowsOnlyItsTitle()
    {
        PlayerWorld world;
        QWidget window;
        window.resize(700, 600);
        window.show();
        QPointer<ModalOverlay> overlay = showNowPlayingQueue(&window, *world.model, world.locale->localizations(), nullptr);
        auto *sheet = overlay->findChild<QueueSheet *>();
        QVERIFY(sheet->list()->tiles().isEmpty());
        QCOMPARE(sheet->findChild<QLabel *>(QStringLiteral("queueTitle"))->text(), QStringLiteral("Queue"));
        // A tap on the barrier closes it.
        QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(4, 4));
        QTRY_VERIFY(!overlay);
    }

    void theRetryIsDisabledWhileItChecks()
    {
        PlayerWorld world;
        FakeOutputChannel channel;
        MethodChannelAudioOutputPlatform platform(channel.registry);
        AudioOutputMonitor monitor(platform, world.time);
        QWidget window;
        window.resize(900, 640);
        window.show();
        AudioOutputGate gate({monitor, platform, *world.locale, QString(), {}}, &window);
        world.time.runDue();
        QTRY_VERIFY(gate.dialog());
        auto *dialog = gate.dialog()->findChild<AudioOutputUnavailableDialog *>();
        QVERIFY(!dialog->guideLink());
        // Holding the query freezes the retry halfway, which is the only moment in which the
        // checking state and the disabled button can be seen.
        channel.holdQuery = std::make_shared<Promise<void>>();
        QTest::mouseClick(dialog->retryButton(), Qt::LeftButton);
        QVERIFY(dialog->isChecking());
        QVERIFY(!dialog->retryButton()->isEnabled());
        // Clears the hold before releasing it, so that later queries answer at once, while the
        // local pointer keeps the promise alive to be fulfilled.
        auto held = std::exchange(channel.holdQuery, nullptr);
        held->setValue();
        QTRY_VERIFY(!dialog->isChecking());
        QVERIFY(dialog->lastRetryFailed());
        // A second try hides the line while it checks.
        channel.holdQuery = std::make_shared<Promise<void>>();
        QTest::mouseClick(dialog->retryButton(), Qt::LeftButton);
        // The paragraph from the failed first try is taken back while the second is undecided, so
        // it does not speak for a result that is not there yet.
        QVERIFY(!dialog->stillMissingParagraph()->isVisibleTo(dialog));
        // A platform that stops answering (unsupported) leaves the open dialog open.
        channel.registry.setHandler(channels::kAudioOutput.toString(), {});
        held = std::exchange(channel.holdQuery, nullptr);
        held->setValue();
        QTRY_VERIFY(!dialog->isChecking());
        test::await(monitor.check(AudioOutputCheckReason::userRetry));
        QCOMPARE(monitor.value(), AudioOutputStatus::unsupported);
        QVERIFY(gate.dialog());
        QCOMPARE(gate.dialogsShown(), 1);
    }

    // The host only reports which category was closed; what it shows next is up to the caller, who
    // passes a new state.
    void theBannerCloseDismissesItsCategory()
    {
        PlayerWorld world;
        QList<PlaybackIssueBannerCategory> dismissed;
        PlaybackIssueBannerHost host(*world.locale, {}, [&dismissed](PlaybackIssueBannerCategory c) { dismissed << c; });
        host.resize(900, 60);
        host.show();
        host.setState({PlaybackIssueBannerIssue{PlaybackIssueBannerCategory::storageUnavailable}, std::nullopt});
        QTest::mouseClick(host.banner()->closeButton(), Qt::LeftButton);
        QCOMPARE(dismissed, QList<PlaybackIssueBannerCategory>{PlaybackIssueBannerCategory::storageUnavailable});
        // An issue and a status note have separate places: with a note alone, the banner is hidden
        // and the strip shows. With neither, the whole host hides and takes no room.
        host.setState({std::nullopt, PlaybackStatusNoteKind::channelHasNoTracks});
        QVERIFY(!host.banner()->isVisible());
        QVERIFY(host.noteStrip()->isVisible());
        QCOMPARE(host.noteStrip()->messageLabel()->text(), QStringLiteral("This channel has no tracks yet"));
        host.setState({});
        QVERIFY(!host.isVisible());
    }

    // The language is a data row, so each picture is made once per language and its file name ends
    // in the language code.
    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        const QString suffix = lang(language);
        PlayerWorld world(language);
        world.offline.available.insert(QStringLiteral("t1"));
        world.play();
        // One playing state serves the first four scenes. Each scene has its own block, so its
        // window is destroyed before the next one is built on the same world.
        world.engineReports(PlaybackProcessingState::ready, true, 65s);
        {
            RoutedWindow wide(world, QSize(1200, 820));
            openPlayer(wide.router);
            // Waits out the opening transition with 100 ms to spare; a picture taken earlier would
            // show the page halfway.
            QTest::qWait(PlayerRouteOverlay::kTransitionMs + 100);
            saveScreenshot(wide.window, u"player-page-playing-" + suffix);
            auto *screen = wide.playerPage()->findChild<PlayerScreen *>();
            screen->openQueue();
            QTest::qWait(50);
            saveScreenshot(wide.window, u"player-queue-dialog-" + suffix);
        }
        {
            RoutedWindow narrow(world, QSize(420, 820));
            openPlayer(narrow.router);
            QTest::qWait(PlayerRouteOverlay::kTransitionMs + 100);
            saveScreenshot(narrow.window, u"player-sheet-playing-" + suffix);
        }
        PlaybackIssueReportPorts ports;
        {
            ShellShot shell(world, QSize(1200, 420), ports);
            shell.banner->setState({PlaybackIssueBannerIssue{PlaybackIssueBannerCategory::networkSlow}, std::nullopt});
            QTest::qWait(50);
            saveScreenshot(shell.window, u"player-bar-banner-playing-" + suffix);
        }
        {
            ShellShot shell(world, QSize(400, 560), ports);
            shell.banner->setState({PlaybackIssueBannerIssue{PlaybackIssueBannerCategory::offlinePlayingFromCache, true},
                                    std::nullopt});
            QTest::qWait(50);
            // Set again after the banner has appeared, so the mini player has its final place in
            // the picture.
            shell.placeMini();
            saveScreenshot(shell.window, u"player-mini-banner-playing-" + suffix);
        }

        // Paused.
        world.model->togglePlay();
        world.time.runDue();
        world.engineReports(PlaybackProcessingState::ready, false, 65s);
        QCOMPARE(world.now().intent, PlaybackIntent::paused);
        {
            RoutedWindow wide(world, QSize(1200, 820));
            openPlayer(wide.router);
            QTest::qWait(PlayerRouteOverlay::kTransitionMs + 100);
            saveScreenshot(wide.window, u"player-page-paused-" + suffix);
        }
        {
            RoutedWindow narrow(world, QSize(420, 820));
            openPlayer(narrow.router);
            QTest::qWait(PlayerRouteOverlay::kTransitionMs + 100);
            saveScreenshot(narrow.window, u"player-sheet-paused-" + suffix);
        }
        {
            ShellShot shell(world, QSize(1200, 420), ports);
            shell.banner->setState({std::nullopt, PlaybackStatusNoteKind::outsideScheduledHours});
            QTest::qWait(50);
            saveScreenshot(shell.window, u"player-bar-note-paused-" + suffix);
        }
        {
            ShellShot shell(world, QSize(400, 560), ports);
            shell.banner->setState({PlaybackIssueBannerIssue{PlaybackIssueBannerCategory::audioOutputMissing}, std::nullopt});
            QTest::qWait(50);
            shell.placeMini();
            saveScreenshot(shell.window, u"player-mini-banner-paused-" + suffix);
        }
        {
            FakeOutputChannel channel;
            MethodChannelAudioOutputPlatform platform(channel.registry);
            AudioOutputMonitor monitor(platform, world.time);
            // The shell is declared before the gate because the gate puts its dialog over the
            // shell's window, and so the gate is destroyed first.
            ShellShot shell(world, QSize(1200, 720), ports);
            AudioOutputGate gate({monitor, platform, *world.locale, QStringLiteral("https://help.example/sound"), {}},
                                 &shell.window);
            world.time.runDue();
            QTRY_VERIFY(gate.dialog());
            QTest::qWait(50);
            saveScreenshot(shell.window, u"player-output-dialog-" + suffix);
        }
        // Samples the first picture only: it shows that files are really written where
        // screenshotPath() says.
        QVERIFY(QFileInfo::exists(screenshotPath(u"player-page-playing-" + suffix)));
    }
};

QAVI_TEST_THEMED_MAIN(TestPlayerScreens)

#include "tst_player_screens.moc"
