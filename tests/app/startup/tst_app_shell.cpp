/*
 * Tests the app shell by driving it from plain values. A fixture puts a real router view in a
 * window, lays the shell over its frame, and hands it notifiers in place of the device's watched
 * states. Setting a notifier makes the shell choose a banner again, and clicking that banner's
 * close button runs a callback that counts the click and clears the notifier, so the next banner
 * in rank appears. Banner ranking is also checked alone as a table of inputs and results. The
 * remaining tests resize the window across its breakpoints and walk the router through branches,
 * pushed pages and back steps.
 */
#include "app/startup/presentation/app_shell.h"
#include "app/startup/presentation/shell_banner.h"
#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "core/router/presentation/shell_frame.h"
#include "core/scope/device_token_source.h"
#include "core/storage/preferences_store.h"
#include "core/theme/app_theme.h"
#include "features/player/presentation/playback_controls.h"
#include "features/player/presentation/playback_issue_banner.h"
#include "features/player/presentation/player_queue_views.h"
#include "support/manual_time.h"
#include "support/screenshots.h"
#include "support/test_main.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace qavi;

// These let QTest columns carry the types by value from the data functions to QFETCH. The macro
// specialises a Qt template, so the lines stay at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(ShellBanner)
Q_DECLARE_METATYPE(AppLanguage)
Q_DECLARE_METATYPE(ShellBannerInputs)

namespace {

// The phase is written to the state and, when asked for, to the session as well, so the two agree.
// Without a session the state can claim a phase such as active while having no record behind it, a
// case the banner table needs.
SupportSessionState supportState(SupportSessionPhase phase, bool withSession)
{
    SupportSessionState state;
    state.phase = phase;
    if (withSession) {
        SupportSession session;
        session.id = QStringLiteral("s-1");
        session.phase = phase;
        session.requesterDisplayName = QStringLiteral("Head office");
        state.session = session;
    }
    return state;
}

// The banner rules treat these two issues differently: the first ranks above a stopped station,
// the second below it.
const PlaybackHealthIssue kSilent = PlaybackHealthIssue::of(PlaybackIssueCategory::networkBlocked);
const PlaybackHealthIssue kAtRisk = PlaybackHealthIssue::offlinePlayingFromCache(true);

// The router view in a window of a given width, with the app shell over its frame and the
// device's watched states as plain values.
struct Shell {
    // The view must exist before the shell, because the shell is built on the view's frame. The
    // layout gives the view to the window, which deletes it.
    explicit Shell(int width = 1100) : tokens(DeviceTokenState::ready(QStringLiteral("qdv_t"))), router(tokens)
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new RouterView(router);
        layout->addWidget(view);
        shell = std::make_unique<AppShell>(*view->shell(), router, locale, time, queueOpen, nullptr);
        window.resize(width, 700);
    }

    // The result points at this fixture's notifiers and its callbacks capture this, so the fixture
    // must stay alive and in place while the shell is attached.
    AppShellServices services()
    {
        AppShellServices s;
        s.remoteControl = &remote;
        // Counting alone would leave the banner up. Setting a default state withdraws the message,
        // and that is what lets the next banner show.
        s.dismissTakeover = [this] {
            ++takeoverDismissals;
            remote.set(RemoteControlState{});
        };
        s.playbackIssues = &issues;
        // Only the category is noted; the issue itself stays set, unlike the takeover and station
        // callbacks.
        s.dismissPlaybackIssue = [this](PlaybackIssueCategory category) { dismissed << category; };
        s.station = &station;
        s.dismissStationStop = [this] {
            ++stationDismissals;
            station.set(StationPlaybackState{});
        };
        s.startLiveParts = [this] { ++liveStarts; };
        return s;
    }

    void show()
    {
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // Gives null both when there is no banner and when the banner is another type, so a QVERIFY on
    // it checks presence and kind together.
    ShellFrame &frame() const { return *view->shell(); }
    template<typename T>
    T *bannerAs() const
    {
        return qobject_cast<T *>(frame().banner());
    }

    // Member order matters. Each object is built after those it refers to: the locale after the
    // preferences, the router after the tokens. Destruction runs backwards, so the shell goes
    // first, then the window with its view, then the router and the states they used.
    QTemporaryDir dir;
    PreferencesStore preferences{dir.filePath(QStringLiteral("preferences.json"))};
    LocaleController locale{&preferences};
    test::ManualTime time;
    DeviceTokenValue tokens;
    AppRouter router;
    QueueSidebarOpenState queueOpen;
    ValueNotifier<RemoteControlState> remote;
    ValueNotifier<PlaybackIssueDisplayState> issues;
    ValueNotifier<StationPlaybackState> station;
    int takeoverDismissals = 0;
    int stationDismissals = 0;
    int liveStarts = 0;
    QList<PlaybackIssueCategory> dismissed;
    QWidget window;
    RouterView *view = nullptr;
    std::unique_ptr<AppShell> shell;
};

// The stop reason picks the wording: the English text expected below is the one for an unpublished
// station.
StationPlaybackState stoppedStation()
{
    StationPlaybackState state;
    state.stationId = QStringLiteral("st-1");
    state.stopReason = StationStopReason::unpublished;
    return state;
}

} // namespace

// QTest runs each private slot as a test and pairs a name ending in _data with the slot it feeds.
// The tests that need widgets build their own fixture, so no state passes from one to the next.
class TestAppShell : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Most rows set a winning input together with something it must beat. Read together they give
    // the rank: support session, support restoring, takeover, silent issue, stopped station,
    // at-risk issue, update, note.
    void theBannerRules_data()
    {
        QTest::addColumn<ShellBannerInputs>("inputs");
        QTest::addColumn<ShellBanner>("expected");
        // Starts from default inputs for each row and returns a copy, so a row lists only what
        // differs from "nothing" and can't inherit from the row before.
        const auto with = [](auto change) {
            ShellBannerInputs in;
            change(in);
            return in;
        };
        QTest::newRow("nothing") << ShellBannerInputs{} << ShellBanner::none;
        QTest::newRow("support active hides all") << with([](ShellBannerInputs &in) {
            in.support = supportState(SupportSessionPhase::active, true);
            in.takeoverMessage = QStringLiteral("Paused by head office");
            in.issue = kSilent;
            in.stationStopped = true;
            in.updateAvailable = true;
        }) << ShellBanner::supportSession;
        // The active phase alone is not enough for the support banner; a session must be there
        // too. The takeover is set to a null string, which still counts as a message being
        // present.
        QTest::newRow("active without a record falls through") << with([](ShellBannerInputs &in) {
            in.support = supportState(SupportSessionPhase::active, false);
            in.takeoverMessage = QString();
        }) << ShellBanner::takeover;
        QTest::newRow("restoring") << with([](ShellBannerInputs &in) {
            in.support = supportState(SupportSessionPhase::restoring, true);
            in.takeoverMessage = QStringLiteral("x");
        }) << ShellBanner::supportRestoring;
        // The silent issue sits behind each phase, so the row shows that the phase is passed over
        // and lower ranks are still considered. The phase number in the row name keeps the names
        // apart.
        for (const auto phase : {SupportSessionPhase::pending, SupportSessionPhase::approved, SupportSessionPhase::ended}) {
            QTest::addRow("support phase %d gives no banner", int(phase)) << with([phase](ShellBannerInputs &in) {
                in.support = supportState(phase, true);
                in.issue = kSilent;
            }) << ShellBanner::silentPlaybackIssue;
        }
        QTest::newRow("takeover over a silent issue") << with([](ShellBannerInputs &in) {
            in.takeoverMessage = QStringLiteral("Closed for a private event");
            in.issue = kSilent;
        }) << ShellBanner::takeover;
        QTest::newRow("empty takeover message still shows") << with([](ShellBannerInputs &in) {
            in.takeoverMessage = QString();
        }) << ShellBanner::takeover;
        QTest::newRow("silent issue over a stopped station") << with([](ShellBannerInputs &in) {
            in.issue = kSilent;
            in.stationStopped = true;
        }) << ShellBanner::silentPlaybackIssue;
        QTest::newRow("stopped station over an at-risk issue") << with([](ShellBannerInputs &in) {
            in.issue = kAtRisk;
            in.stationStopped = true;
        }) << ShellBanner::stationStopped;
        QTest::newRow("at-risk issue hides update and note") << with([](ShellBannerInputs &in) {
            in.issue = kAtRisk;
            in.updateAvailable = true;
            in.note = PlaybackStatusNote::outsideScheduledHours;
        }) << ShellBanner::atRiskPlaybackIssue;
        QTest::newRow("update over a note") << with([](ShellBannerInputs &in) {
            in.updateAvailable = true;
            in.note = PlaybackStatusNote::channelHasNoTracks;
        }) << ShellBanner::update;
        QTest::newRow("note alone") << with([](ShellBannerInputs &in) {
            in.note = PlaybackStatusNote::channelHasNoTracks;
        }) << ShellBanner::statusNote;
        // An unknown support state must not hold back the banners below it.
        QTest::newRow("support state unknown") << with([](ShellBannerInputs &in) {
            in.support = std::nullopt;
            in.stationStopped = true;
        }) << ShellBanner::stationStopped;
    }

    void theBannerRules()
    {
        QFETCH(ShellBannerInputs, inputs);
        QFETCH(ShellBanner, expected);
        QCOMPARE(chooseBanner(inputs), expected);
    }

    void closingTheTakeoverRevealsTheIssueBanner()
    {
        Shell shell;
        shell.shell->attach(shell.services());
        shell.show();
        // The issue is set first and never cleared, so it is still waiting under the takeover when
        // that closes.
        shell.issues.set(PlaybackIssueDisplayState{kSilent, std::nullopt});
        QCOMPARE(shell.shell->banner(), ShellBanner::silentPlaybackIssue);
        QVERIFY(shell.bannerAs<PlaybackIssueBannerHost>());

        // A message is shown as text, never as markup.
        shell.remote.set(RemoteControlState{QStringLiteral("<b>Paused</b> by head office")});
        QCOMPARE(shell.shell->banner(), ShellBanner::takeover);
        auto *strip = shell.bannerAs<ShellStrip>();
        QVERIFY(strip);
        QCOMPARE(strip->messageLabel()->text(), QStringLiteral("<b>Paused</b> by head office"));
        QCOMPARE(strip->messageLabel()->textFormat(), Qt::PlainText);
        // This test sets no language, so the Vietnamese text is expected.
        QCOMPARE(strip->closeButton()->toolTip(), QStringLiteral("Đóng"));

        // The click goes through the strip to dismissTakeover, which resets the notifier; the
        // shell then falls back to the issue without being told to.
        QTest::mouseClick(strip->closeButton(), Qt::LeftButton);
        QCOMPARE(shell.takeoverDismissals, 1);
        QCOMPARE(shell.shell->banner(), ShellBanner::silentPlaybackIssue);
        QVERIFY(shell.bannerAs<PlaybackIssueBannerHost>());
    }

    void anEmptyTakeoverStillHasItsStrip()
    {
        Shell shell;
        shell.shell->attach(shell.services());
        // A message that is present but empty differs from the default state that dismissing sets:
        // this one shows a strip, that one shows none.
        shell.remote.set(RemoteControlState{QString()});
        auto *strip = shell.bannerAs<ShellStrip>();
        QVERIFY(strip);
        QVERIFY(strip->messageLabel()->text().isEmpty());
        QVERIFY(strip->closeButton());
    }

    void theStoppedStationAndTheAtRiskIssue()
    {
        Shell shell;
        // The wait makes sure the language is in place before any strip text is read; the message
        // below is compared in English.
        qavi::test::await(shell.locale.setLanguage(AppLanguage::en));
        shell.shell->attach(shell.services());
        shell.issues.set(PlaybackIssueDisplayState{kAtRisk, PlaybackStatusNote::outsideScheduledHours});
        shell.station.set(stoppedStation());
        QCOMPARE(shell.shell->banner(), ShellBanner::stationStopped);
        auto *strip = shell.bannerAs<ShellStrip>();
        QVERIFY(strip);
        QCOMPARE(strip->messageLabel()->text(),
                 QStringLiteral("This radio station was unpublished. Playback stopped after the current track."));
        QTest::mouseClick(strip->closeButton(), Qt::LeftButton);
        QCOMPARE(shell.stationDismissals, 1);
        // The issue's banner, and its note stays hidden while an issue is shown.
        QCOMPARE(shell.shell->banner(), ShellBanner::atRiskPlaybackIssue);
        auto *host = shell.bannerAs<PlaybackIssueBannerHost>();
        QVERIFY(host);
        // The window is never shown in this test, so isVisible() would be false throughout.
        // isVisibleTo() asks whether the part would show once its host does.
        QVERIFY(host->banner()->isVisibleTo(host));
        QVERIFY(!host->noteStrip()->isVisibleTo(host));

        // The same host stays while only the issue's detail changes (its report progress lives there).
        shell.issues.set(PlaybackIssueDisplayState{PlaybackHealthIssue::offlinePlayingFromCache(false), std::nullopt});
        // Compares pointers, not contents: replacing the host with an equal one would fail here.
        QCOMPARE(shell.bannerAs<PlaybackIssueBannerHost>(), host);

        // Without an issue the note shows.
        shell.issues.set(PlaybackIssueDisplayState{std::nullopt, PlaybackStatusNote::outsideScheduledHours});
        QCOMPARE(shell.shell->banner(), ShellBanner::statusNote);
        // The host is fetched again, because the banner kind has changed and the earlier pointer
        // need not be the current one.
        QVERIFY(shell.bannerAs<PlaybackIssueBannerHost>()->noteStrip()->isVisibleTo(shell.frame().banner()));
    }

    void detachingLeavesNoBannerOfTheDevice()
    {
        Shell shell;
        shell.shell->attach(shell.services());
        shell.remote.set(RemoteControlState{QStringLiteral("Paused")});
        // Makes sure there is a banner to remove, or the null check after detaching would prove
        // nothing.
        QVERIFY(shell.frame().banner());
        shell.shell->detach();
        QCOMPARE(shell.shell->banner(), ShellBanner::none);
        QCOMPARE(shell.frame().banner(), nullptr);
        // The device's states no longer reach the shell.
        shell.remote.set(RemoteControlState{QStringLiteral("Again")});
        QCOMPARE(shell.frame().banner(), nullptr);
    }

    // Live parts start once for each attach, and not before the shell is on screen. The count goes
    // 0 after attaching, 1 on the first show, still 1 after hiding and showing again, and 2 after
    // a second attach.
    void showingTheShellStartsTheLiveParts()
    {
        Shell shell;
        shell.shell->attach(shell.services());
        QCOMPARE(shell.liveStarts, 0);
        shell.show();
        QCOMPARE(shell.liveStarts, 1);
        shell.window.hide();
        shell.window.show();
        QCOMPARE(shell.liveStarts, 1);
        // Attached while on screen: at once.
        shell.shell->attach(shell.services());
        QCOMPARE(shell.liveStarts, 2);
    }

    void stripScreenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("vi") << AppLanguage::vi;
        QTest::newRow("en") << AppLanguage::en;
    }

    void stripScreenshots()
    {
        QFETCH(AppLanguage, language);
        Shell shell(1024);
        qavi::test::await(shell.locale.setLanguage(language));
        shell.shell->attach(shell.services());
        shell.show();
        const QString code = languageCode(language);
        shell.remote.set(RemoteControlState{language == AppLanguage::vi
                                                ? QStringLiteral("Văn phòng đã tạm dừng nhạc cho buổi họp sáng.")
                                                : QStringLiteral("Head office paused the music for the morning briefing.")});
        // Gives the new strip time for layout and painting before the window is grabbed.
        QTest::qWait(100);
        QVERIFY(test::saveScreenshot(shell.window.grab().toImage(), u"shell-takeover-" + code));
        // A takeover outranks a stopped station, so it has to be cleared or the second picture
        // would show the first strip again.
        shell.remote.set(RemoteControlState{});
        shell.station.set(stoppedStation());
        QTest::qWait(100);
        QVERIFY(test::saveScreenshot(shell.window.grab().toImage(), u"shell-station-stopped-" + code));
    }

    // Both limits belong to the wider side: 600 is already wide and 1024 already extended. Each
    // limit is therefore tested with the width one pixel below it.
    void breakpoints_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        QTest::addColumn<bool>("extended");
        QTest::newRow("599") << 599 << false << false;
        QTest::newRow("600") << 600 << true << false;
        QTest::newRow("1023") << 1023 << true << false;
        QTest::newRow("1024") << 1024 << true << true;
        QTest::newRow("1400") << 1400 << true << true;
    }

    void breakpoints()
    {
        QFETCH(int, width);
        QFETCH(bool, wide);
        QFETCH(bool, extended);
        // Start on the other side of the breakpoint, then resize the window across it.
        Shell shell(wide ? 420 : 1200);
        auto *bar = new QLabel(QStringLiteral("bar"));
        auto *mini = new QLabel(QStringLiteral("mini"));
        auto *panel = new QLabel(QStringLiteral("queue"));
        shell.frame().setPlayerBar(bar);
        shell.frame().setMiniPlayer(mini);
        shell.frame().setQueuePanel(panel);
        // Wanted in each row, so whether the panel shows depends on the width alone. The shell
        // isn't attached here; the frame is driven directly.
        shell.frame().setQueuePanelWanted(true);
        shell.show();
        shell.window.resize(width, 700);
        // The resize may reach the frame only after events are processed, so the checks wait until
        // the width has arrived.
        QTRY_COMPARE(shell.frame().width(), width);
        ShellFrame &frame = shell.frame();
        QCOMPARE(frame.isWide(), wide);
        QCOMPARE(frame.isRailExtended(), extended);
        QCOMPARE(frame.rail()->isVisible(), wide);
        QCOMPARE(frame.tabBar()->isVisible(), !wide);
        QCOMPARE(bar->isVisible(), wide);
        QCOMPARE(mini->isVisible(), !wide);
        QCOMPARE(frame.isQueuePanelShown(), wide);
        QCOMPARE(panel->isVisible(), wide);
        QCOMPARE(frame.wordmark()->height(), extended ? 120 : 56);
        for (int i = 0; i < kShellBranchCount; ++i) {
            auto *button = frame.destinationButton(i);
            QVERIFY(button->isVisible());
            // Labels are missing only in the middle range, 600 to 1023, where the rail is shown
            // but not extended. The accessible name must stay the same there too.
            QCOMPARE(button->showsLabel(), !wide || extended);
            QCOMPARE(button->accessibleName(), frame.destinationLabel(i));
        }
        if (wide) {
            QCOMPARE(panel->width(), ShellFrame::kQueuePanelWidth);
        } else {
            // The mini player floats 12 px in from the content's edges, over 92 px kept free.
            QWidget *slot = mini->parentWidget();
            QWidget *content = slot->parentWidget();
            QCOMPARE(slot->geometry().left(), 12);
            // QRect::right() is left plus width minus one, hence the extra 1. With content 599
            // wide and a slot 575 wide at 12, right() is 586, and 599 - 586 - 1 gives 12. The
            // bottom edge works the same way.
            QCOMPARE(content->width() - slot->geometry().right() - 1, 12);
            QCOMPARE(content->height() - slot->geometry().bottom() - 1, 12);
            QWidget *branches = frame.branchStack(0)->parentWidget();
            QTRY_COMPARE(content->height() - branches->geometry().bottom() - 1, ShellFrame::kMiniPlayerReserve);
        }
    }

    void theQueuePanelFollowsTheToggleOnlyWhenSomethingPlays()
    {
        Shell shell;
        shell.shell->attach(shell.services());
        // The panel is really installed, so its absence below can't come from there being nothing
        // to show.
        shell.frame().setQueuePanel(new QLabel(QStringLiteral("queue")));
        shell.show();
        shell.shell->toggleQueue();
        QVERIFY(shell.queueOpen.value());
        // Nothing settled (no player): the panel stays away though it is wanted.
        QVERIFY(!shell.frame().isQueuePanelShown());
        shell.shell->toggleQueue();
        QVERIFY(!shell.queueOpen.value());
    }

    void reselectingADestinationPopsItsBranch()
    {
        Shell shell;
        shell.show();
        // The router moves without any attached services, so this test needs none. Branch 2 is the
        // library, and the page pushed next belongs to it.
        shell.router.goBranch(2);
        shell.router.push(QStringLiteral("/library/detail/p1"));
        QCOMPARE(shell.router.location(), QStringLiteral("/library/detail/p1"));
        // Another destination keeps the library's pages.
        QTest::mouseClick(shell.frame().destinationButton(0), Qt::LeftButton);
        QCOMPARE(shell.router.location(), QStringLiteral("/channels"));
        QTest::mouseClick(shell.frame().destinationButton(2), Qt::LeftButton);
        QCOMPARE(shell.router.location(), QStringLiteral("/library/detail/p1"));
        // The current one again: back to its root.
        QTest::mouseClick(shell.frame().destinationButton(2), Qt::LeftButton);
        QCOMPARE(shell.router.location(), QStringLiteral("/library"));
        QVERIFY(shell.frame().destinationButton(2)->isChecked());
        QVERIFY(!shell.frame().destinationButton(0)->isChecked());

        // The same through the tab bar of a narrow window.
        shell.router.push(QStringLiteral("/library/detail/p2"));
        shell.window.resize(420, 700);
        QTRY_VERIFY(!shell.frame().isWide());
        QTest::mouseClick(shell.frame().tabButton(2), Qt::LeftButton);
        QCOMPARE(shell.router.location(), QStringLiteral("/library"));
    }

    // An empty page means that nothing is pushed inside the branch, so back from the player leads
    // straight to the branch's root.
    void backUnwindsTheBranchThenReturnsToExplore_data()
    {
        QTest::addColumn<int>("branch");
        QTest::addColumn<QString>("page");
        QTest::newRow("library") << 2 << "/library/detail/p1";
        QTest::newRow("schedule") << 1 << "";
        QTest::newRow("settings") << 3 << "";
    }

    void backUnwindsTheBranchThenReturnsToExplore()
    {
        QFETCH(int, branch);
        QFETCH(QString, page);
        Shell shell;
        shell.show();
        shell.router.goBranch(branch);
        const QString root = branchRootLocation(branch);
        if (!page.isEmpty())
            shell.router.push(page);
        // The player goes on top of whatever the branch holds. For the library row the stack is
        // /library, /library/detail/p1, /player, so three back steps pass the detail page and the
        // root and end at /channels; the other rows need two.
        shell.router.push(QStringLiteral("/player"));
        QWidget *target = shell.view->currentPage();
        QTest::keyClick(target, Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(shell.router.location(), page.isEmpty() ? root : page);
        if (!page.isEmpty()) {
            // The current page is asked for again before each key, because the step before has
            // changed it and the key must go to the page now in front.
            QTest::keyClick(shell.view->currentPage(), Qt::Key_Left, Qt::AltModifier);
            QCOMPARE(shell.router.location(), root);
        }
        QTest::keyClick(shell.view->currentPage(), Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(shell.router.location(), QStringLiteral("/channels"));
        QCOMPARE(shell.frame().currentBranch(), 0);
        // On Explore the gesture is the system's.
        QVERIFY(!shell.router.handleSystemBack());
        QCOMPARE(shell.router.location(), QStringLiteral("/channels"));
    }
};

// The test class is declared with Q_OBJECT in a source file, so its generated moc code has to be
// included here, after the class.
QAVI_TEST_THEMED_MAIN(TestAppShell)

#include "tst_app_shell.moc"
