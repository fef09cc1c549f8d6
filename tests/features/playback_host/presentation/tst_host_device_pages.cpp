/*
 * Drives the host's output, removal and computer settings screens through their widgets and checks
 * what they show, which port calls they make and where they navigate. A Page puts one screen over
 * a ScriptedHostPort: the test sets the port's answers, failures or held promises, clicks, calls
 * settle() so that pending work runs, then reads the port's call list and the recorded moves.
 * Answers have to be in place before the click that uses them. Screens that must fail on their
 * first read are built by hand, because Page shows its screen inside its constructor.
 */
#include "core/i18n/locale_controller.h"
#include "core/platform/os_autostart_channel_handler.h"
#include "core/storage/preferences_store.h"
#include "features/settings/data/os_autostart_controller.h"
#include "features/settings/data/playback_settings.h"
#include "features/storage/presentation/storage_card.h"
#include "features/playback_host/presentation/screens/host_output_screen.h"
#include "features/playback_host/presentation/screens/host_remove_device_screen.h"
#include "features/playback_host/presentation/screens/host_screen_pages.h"
#include "features/playback_host/presentation/screens/host_settings_screen.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"
#include "../host_snapshot_fixtures.h"
#include "host_setup_controller_port.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace qavi;
using namespace qavi::test;

// The test tables below carry these enums as column types through addColumn and QFETCH, which need
// a registered metatype. The macro has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(qavi::AppLanguage)
Q_DECLARE_METATYPE(qavi::UsageMode)

namespace {

// The id holds a space and a slash, so a route built without encoding would break: the slash would
// split it into two path segments. Encoded, "dev bar/1" becomes "dev%20bar%2F1", as in the path
// below.
const QString kBar = QStringLiteral("dev bar/1");
const QString kBarChannels = QStringLiteral("/host/devices/dev%20bar%2F1/channels");

// Builds a running host with a fixed computer and customer name, so the tests can compare literal
// texts. The selected device is not passed and keeps the snapshot's own default.
HostPresentationSnapshot host(QList<HostDeviceView> rows, UsageMode mode = UsageMode::multi,
                              QList<HostZoneQuota> quotas = {}, bool stale = false)
{
    return HostPresentationSnapshot(HostSurfaceRunning{}, QStringLiteral("FRONT-DESK-PC"),
                                    QStringLiteral("Saigon Coffee Co."), mode, std::move(rows), std::move(quotas),
                                    stale);
}

// The output label is the same text as the first entry of outputs(), and the id is that entry's
// owner, so the row and the output list agree about which output this player is bound to.
HostDeviceView bar(bool isPlaying = false)
{
    HostDeviceView row = hostRow(kBar, QStringLiteral("Bar"), QStringLiteral("Lounge"),
                                 QStringLiteral("Built-in Audio Analog Stereo"));
    return isPlaying ? playing(row) : row;
}

// The order is part of the contract, since tests choose by index: 0 is the output Bar already
// uses, 1 belongs to Patio and 2 is free. Moving an entry changes what choose(screen, 2) selects.
QList<HostAudioEndpoint> outputs()
{
    HostAudioEndpoint own;
    own.selectionToken = QStringLiteral("output-selection-1");
    own.label = QStringLiteral("Built-in Audio Analog Stereo");
    own.detail = QStringLiteral("Bound to this player");
    own.ownerDeviceId = kBar;
    own.ownerDeviceName = QStringLiteral("Bar");
    HostAudioEndpoint other;
    other.selectionToken = QStringLiteral("output-selection-2");
    other.label = QStringLiteral("HDMI Audio");
    other.ownerDeviceId = QStringLiteral("dev-patio");
    other.ownerDeviceName = QStringLiteral("Patio");
    HostAudioEndpoint free;
    free.selectionToken = QStringLiteral("output-selection-3");
    free.label = QStringLiteral("USB Audio Speakers");
    free.detail = QStringLiteral("USB");
    return {own, other, free};
}

// The one storage limit of a host's shared cache, for the computer's settings; every change fails
// before the cache takes it (the cache cannot be opened).
struct SharedLimit {
    // Declared first because the preferences file lies inside it: the folder exists before the
    // store is built and is deleted after the store is gone.
    QTemporaryDir folder;
    PreferencesStore preferences{folder.filePath(QStringLiteral("limit.ini"))};
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is therefore raised inside the task, where the awaiting code meets it, and not at
    // the call itself.
    CacheCapacityController capacity{preferences, []() -> Task<TrackCacheManager *> {
                                         throw std::runtime_error("The audio cache is not open");
                                         co_return nullptr;
                                     }};

    // Hands out a pointer to the member, so this object must outlive the page that receives it.
    // The tests declare it before the page, which is then destroyed first.
    HostSettingsServices services()
    {
        HostSettingsServices services;
        services.capacity = &capacity;
        return services;
    }
};

// Everything the computer's settings page changes: the limit above and launch at login, whose
// entry goes into a temporary autostart folder.
struct ComputerServices : SharedLimit {
    // The handler is registered before the load, because the controller's gateway reaches the
    // autostart code through this registry.
    ComputerServices()
    {
        // In channels::kOsAutostart the name before the colons is looked up as a namespace, while
        // channels.setHandler uses the member of the same name.
        channels.setHandler(channels::kOsAutostart.toString(),
                            [this](MethodCall call) { return handler.handle(std::move(call)); });
        await(autostart.load());
    }

    // Hides the base function and does not override it. A call through a SharedLimit reference
    // would return services without the autostart controller.
    HostSettingsServices services()
    {
        HostSettingsServices services = SharedLimit::services();
        services.autostart = &autostart;
        return services;
    }

    // The members from here on are built in order and lean on earlier ones: the gateway takes the
    // registry, and the controller takes the gateway and the logger. The base class, with its
    // folder, is complete before any of them.
    InstalledLogger log;
    MethodChannelRegistry channels;
    // The path is worked out on each call of the lambda, from the temporary folder, so entries
    // written by the test stay out of the user's real autostart folder.
    OsAutostartChannelHandler handler{[this] { return folder.filePath(QStringLiteral("autostart")); },
                                      QStringLiteral("/usr/bin/qavi-bgm"), [] { return true; },
                                      QStringList{QStringLiteral("--host-mode")}};
    MethodChannelOsAutostartGateway gateway{channels};
    OsAutostartController autostart{&gateway, log.logger.scoped(singleDeviceProcessProvenance())};
};

// Runs what a click or a publish left queued. Widgets given to deleteLater() are deleted first,
// since processEvents() alone does not promise to deliver deferred deletes outside a running event
// loop; a lookup afterwards then does not find the widgets of a replaced layout. It makes one pass
// and does not wait for timers or threads.
void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// A host page over the scripted port, with the router's moves recorded.
template<typename Screen>
struct Page {
    // Builds the port, sets the language and only then creates and shows the screen, passing the
    // remaining arguments on to it. The last settle() lets the screen's first reads run, so a test
    // starts with a loaded page. The navigation callbacks capture this, so a Page must stay where
    // it was built; tests that need to control its lifetime hold it in a unique_ptr.
    template<typename... Args>
    explicit Page(HostPresentationSnapshot snapshot, AppLanguage language, Args &&...args)
        : port(time, std::move(snapshot)), preferences(folder.filePath(QStringLiteral("preferences.ini"))),
          locale(&preferences)
    {
        await(locale.setLanguage(language));
        // Set before the screen exists, because its first read of the outputs can happen while it
        // is being built and shown.
        port.outputs = outputs();
        port.togglePublishes = true;
        // The two callbacks write different prefixes, so a test can tell a replaced location ("go
        // /host") from one pushed on top ("push /host/setup?purpose=mode").
        HostScreenContext context{&port, &locale, [this](const QString &l) { moves << QString(u"go " + l); },
                                  [this](const QString &l) { moves << QString(u"push " + l); }};
        screen = std::make_unique<Screen>(context, std::forward<Args>(args)...);
        screen->resize(1100, 860);
        screen->show();
        settle();
    }

    // The order of the members matters. The clock comes before the port that uses it, and the
    // folder before the preferences and the locale. The screen is last, so it is destroyed first,
    // while the port, the locale and the list of moves it refers to still exist.
    ManualTime time;
    ScriptedHostPort port;
    QTemporaryDir folder;
    PreferencesStore preferences;
    LocaleController locale;
    QStringList moves;
    std::unique_ptr<Screen> screen;
};

using OutputPage = Page<HostOutputScreen>;
using RemovePage = Page<HostRemoveDeviceScreen>;
using SettingsPage = Page<HostSettingsScreen>;

// Emits activated() itself, the signal a combo box sends for a user's choice; setCurrentIndex()
// would not send it. The index is the position in outputs(). The box's own current index is not
// changed by the emit.
void choose(HostOutputScreen &screen, int index)
{
    Q_EMIT screen.picker()->outputBox()->activated(index);
    settle();
}

// Expects the screen to be on its sign-in step, with authenticateAnswer already set on the port.
// The address is typed with spaces around it, and the removal test expects the port to receive it
// without them.
void signIn(HostRemoveDeviceScreen &screen)
{
    screen.credentials()->emailField()->setText(QStringLiteral("  staff@example.com "));
    screen.credentials()->passwordField()->setText(QStringLiteral(" secret "));
    screen.credentials()->continueButton()->click();
    settle();
}

HostAuthorization account()
{
    HostAuthorization authorization;
    authorization.authorizationId = QStringLiteral("account-7");
    authorization.customerName = QStringLiteral("Saigon Coffee Co.");
    return authorization;
}

} // namespace

// Each slot builds its own port and screen, so no state passes from one test to the next. A slot
// whose name has a _data twin runs once for each row of that table.
class TestHostDevicePages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- output ----

    void aPlayingPlayerIsAskedToPauseFirst()
    {
        OutputPage page(host({bar(true)}), AppLanguage::en, kBar);
        HostOutputScreen &screen = *page.screen;
        QVERIFY(screen.pauseCard());
        QVERIFY(!screen.picker());
        QVERIFY(!screen.saveButton()->isEnabled());
        // While the music plays the outputs are not even read; the list is requested after the
        // pause, which the order of the two calls below confirms.
        QVERIFY(!page.port.calls.contains(QStringLiteral("listEndpoints")));
        QVERIFY(screen.pauseCard()->accessibleName().startsWith(u"Pause this player first"));

        screen.pauseButton()->click();
        settle();
        // The test publishes nothing here, so it is the port's own publish after the toggle that
        // removes the pause card. Only the first two calls are compared, which leaves room for
        // later ones.
        QCOMPARE(page.port.calls.mid(0, 2),
                 (QStringList{u"togglePlayback " + kBar, QStringLiteral("listEndpoints")}));
        QVERIFY(!screen.pauseCard());
        QVERIFY(screen.picker());
        // The player is paused now, but nothing has been chosen yet, and Save needs both.
        QVERIFY(!screen.saveButton()->isEnabled());
        // The rebuilt page keeps the keys inside it.
        QCOMPARE(screen.focusWidget(), screen.picker()->outputBox());

        // Its own output can be chosen again; another player's cannot.
        QComboBox *box = screen.picker()->outputBox();
        // Index 1 is Patio's output, and its owner is written into the item text.
        QCOMPARE(box->itemText(1), QStringLiteral("HDMI Audio · In use by Patio"));
        choose(screen, 2);
        QCOMPARE(screen.selection(), QStringLiteral("output-selection-3"));
        QVERIFY(screen.saveButton()->isEnabled());

        // A selection that survives a new start of the music does not make Save usable.
        page.port.publish(host({bar(true)}));
        settle();
        QVERIFY(screen.pauseCard());
        QCOMPARE(screen.selection(), QStringLiteral("output-selection-3"));
        QVERIFY(!screen.saveButton()->isEnabled());
    }

    void savingMovesThePlayerAndGoesBack()
    {
        OutputPage page(host({bar()}), AppLanguage::en, kBar);
        HostOutputScreen &screen = *page.screen;
        choose(screen, 2);
        // Held before the click, so the listen test stays in flight when settle() returns and the
        // state during it can be checked. Setting the value further down lets it finish.
        page.port.holdListenTests = std::make_unique<Promise<void>>();
        screen.picker()->testButton()->click();
        settle();
        // The logged line holds the output's token, the length of 2000 milliseconds and the player
        // the test is made for.
        QCOMPARE(page.port.calls.last(), u"playListenTest output-selection-3 2000 for " + kBar);
        // An output is chosen, yet Save stays off until the listen test ends.
        QVERIFY(!screen.saveButton()->isEnabled());
        page.port.holdListenTests->setValue();
        settle();
        QVERIFY(screen.picker()->heardBox()->isEnabled());
        QVERIFY(screen.saveButton()->isEnabled());

        // The rebind is held in the same way. While it is pending both Save and Cancel are
        // disabled and the page does not navigate; the move is recorded once the port has
        // answered.
        page.port.holdRebinds = std::make_unique<Promise<void>>();
        screen.saveButton()->click();
        settle();
        QVERIFY(!screen.saveButton()->isEnabled());
        QVERIFY(!screen.cancelButton()->isEnabled());
        QVERIFY(page.moves.isEmpty());
        page.port.holdRebinds->setValue();
        settle();
        // The size is checked first because front() on an empty vector is undefined, and QCOMPARE
        // leaves the function when it fails. It also shows that one click made one rebind.
        QCOMPARE(page.port.rebinds.size(), std::size_t(1));
        QCOMPARE(page.port.rebinds.front(), std::make_pair(kBar, QStringLiteral("output-selection-3")));
        // The id goes into the path percent-encoded, and the page is replaced instead of pushed.
        QCOMPARE(page.moves, QStringList{u"go " + kBarChannels});
    }

    void aFailedSaveKeepsTheOldBindingAndSaysSo()
    {
        OutputPage page(host({bar()}, UsageMode::single), AppLanguage::vi, kBar);
        HostOutputScreen &screen = *page.screen;
        QCOMPARE(screen.findChild<QLabel *>(QStringLiteral("HostCurrentOutput"))->text(),
                 QStringLiteral("Ngõ ra: Built-in Audio Analog Stereo"));
        // The failure is set after the page has loaded, so the outputs are read normally and just
        // the save fails.
        page.port.rebindFailure = failureOfKind(HostPresentationFailureKind::outputUnavailable);
        choose(screen, 2);
        screen.saveButton()->click();
        settle();
        QVERIFY(page.moves.isEmpty());
        QVERIFY(screen.errorMessage());
        QCOMPARE(qobject_cast<QLabel *>(screen.errorMessage())->text(),
                 QStringLiteral("Ngõ ra mới chưa được lưu. Liên kết trước đó không thay đổi."));
        // The choice is kept after the failure, so the same save can be tried again at once.
        QVERIFY(screen.saveButton()->isEnabled());
        // Another choice clears the message.
        choose(screen, 0);
        QVERIFY(!screen.errorMessage());
    }

    void aTestThatEndsAfterLeavingChangesNothing()
    {
        auto page = std::make_unique<OutputPage>(host({bar()}), AppLanguage::en, kBar);
        choose(*page->screen, 2);
        page->port.holdListenTests = std::make_unique<Promise<void>>();
        page->screen->picker()->testButton()->click();
        settle();
        // Destroys the screen alone. The port and the held promise live on, so the listen test can
        // still complete after its page is gone; a continuation that touched the screen then would
        // use freed memory.
        page->screen.reset();
        page->port.holdListenTests->setValue();
        settle();
        QVERIFY(page->moves.isEmpty());
    }

    void unreadableOutputsCanBeReadAgain()
    {
        // Page would show the screen with a readable list, so the port is set up by hand and the
        // failure is in place before the first read.
        ManualTime time;
        ScriptedHostPort port(time, host({bar()}));
        port.outputs = outputs();
        port.listFailure = failureOfKind(HostPresentationFailureKind::unknown);
        // There is no locale controller and no navigation here. The screen has to cope with the
        // null pointer, and its texts come out in English.
        auto fresh = std::make_unique<HostOutputScreen>(HostScreenContext{&port, nullptr, {}, {}}, kBar);
        fresh->show();
        settle();
        QVERIFY(fresh->inventoryRetryButton());
        QVERIFY(!fresh->picker());
        bool told = false;
        for (QLabel *label : fresh->findChildren<QLabel *>())
            told = told || label->text() == u"Could not read the audio outputs.";
        QVERIFY(told);
        // Nothing can be chosen, so nothing can be saved.
        QVERIFY(!fresh->saveButton()->isEnabled());
        auto &page = port;
        // The failure must be cleared before the click, because the retry reads the list again and
        // would meet the same answer.
        page.listFailure = nullptr;
        fresh->inventoryRetryButton()->click();
        settle();
        QVERIFY(fresh->picker());
        QVERIFY(!fresh->inventoryRetryButton());
    }

    // ---- removal ----

    void aRemovalStillNamesThePlayerOnceItIsGone()
    {
        // Two players are needed so that the list still has one after Bar is removed.
        RemovePage page(host({bar(), hostRow(QStringLiteral("dev-patio"), QStringLiteral("Patio"),
                                              QStringLiteral("Garden"))}),
                        AppLanguage::en, kBar);
        HostRemoveDeviceScreen &screen = *page.screen;
        QCOMPARE(screen.step(), HostRemoveDeviceScreen::Step::authenticate);
        QCOMPARE(screen.titleText(), QStringLiteral("Remove Bar"));
        // The keys start in the form, not on the frame's header.
        QCOMPARE(screen.focusWidget(), screen.credentials()->emailField());
        page.port.authenticateAnswer = account();
        signIn(screen);
        // An exact comparison: the page called nothing on the port before the sign-in, and the
        // address arrived without the typed spaces.
        QCOMPARE(page.port.calls, QStringList{QStringLiteral("authenticate staff@example.com")});
        QCOMPARE(screen.step(), HostRemoveDeviceScreen::Step::review);
        QCOMPARE(screen.removeButton()->text(), QStringLiteral("Remove Bar"));
        QCOMPARE(qobject_cast<HostTintedBox *>(screen.statusNotice())->textLabel()->text(),
                 QStringLiteral("This removes the player for good and stops its music. You would have to set it up "
                                "again."));

        screen.removeButton()->click();
        settle();
        // Bar is missing from this snapshot. The page has to keep the name it read earlier, or the
        // title checked below could no longer say "Remove Bar".
        page.port.publish(host({hostRow(QStringLiteral("dev-patio"), QStringLiteral("Patio"), QStringLiteral("Garden"))}));
        settle();
        // Skips the authenticate call at index 0. The setup session opened for the sign-in is
        // cancelled once the removal has gone through.
        QCOMPARE(page.port.calls.mid(1),
                 (QStringList{u"removeDevice " + kBar, QStringLiteral("cancelSetupSession")}));
        QCOMPARE(screen.step(), HostRemoveDeviceScreen::Step::removed);
        QCOMPARE(screen.findChild<QLabel *>(QStringLiteral("HostPageTitle"))->text(), QStringLiteral("Remove Bar"));
        QCOMPARE(qobject_cast<HostTintedBox *>(screen.statusNotice())->textLabel()->text(),
                 QStringLiteral("This player was revoked and removed from this computer."));
        screen.openListButton()->click();
        QCOMPARE(page.moves, QStringList{QStringLiteral("go /host")});
    }

    void aRemovalTheServiceCouldNotConfirmStaysPending()
    {
        RemovePage page(host({bar()}), AppLanguage::en, kBar);
        page.port.authenticateAnswer = account();
        // Set before the button is pressed. Without it, as in the test above, the port's default
        // answer leads to the removed step.
        page.port.removalAnswer = HostDeviceRemovalResult{HostDeviceRemovalState::pendingNetwork};
        signIn(*page.screen);
        page.screen->removeButton()->click();
        settle();
        QCOMPARE(page.screen->step(), HostRemoveDeviceScreen::Step::pendingNetwork);
        QVERIFY(page.screen->openListButton());
        // A failed removal goes back to the review, with the sign-in kept.
        RemovePage failing(host({bar()}), AppLanguage::en, kBar);
        failing.port.authenticateAnswer = account();
        // The same field also takes an exception, which the port then raises in place of a result.
        failing.port.removalAnswer = failureOfKind(HostPresentationFailureKind::networkUnavailable);
        signIn(*failing.screen);
        failing.screen->removeButton()->click();
        settle();
        QCOMPARE(failing.screen->step(), HostRemoveDeviceScreen::Step::review);
        QCOMPARE(qobject_cast<QLabel *>(failing.screen->failureMessage())->text(),
                 QStringLiteral("Network error. Nothing was changed."));
        QVERIFY(failing.screen->removeButton()->isEnabled());
    }

    void aRateLimitedSignInSaysToWait_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("message");
        QTest::newRow("en") << AppLanguage::en
                            << "Too many setup attempts. Wait up to 10 minutes, then try again.";
        QTest::newRow("vi") << AppLanguage::vi << "Quá nhiều lần thử thiết lập. Hãy chờ tối đa 10 phút rồi thử lại.";
    }
    void aRateLimitedSignInSaysToWait()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, message);
        RemovePage page(host({bar()}), language, kBar);
        page.port.authenticateAnswer = failureOfKind(HostPresentationFailureKind::rateLimited);
        signIn(*page.screen);
        QCOMPARE(page.screen->step(), HostRemoveDeviceScreen::Step::authenticate);
        QCOMPARE(qobject_cast<QLabel *>(page.screen->failureMessage())->text(), message);
        // What was typed stays for the next try.
        QCOMPARE(page.screen->credentials()->emailField()->text(), QStringLiteral("  staff@example.com "));
    }

    // Kinds with no removal text of their own share the generic sentence, and so does an exception
    // that is not a HostPresentationFailure at all. The customer mismatch has its own text.
    void theFailureTexts()
    {
        const AppLocalizations en(AppLanguage::en);
        const QString generic = QStringLiteral("The player was not removed. Review its status and try again.");
        QCOMPARE(hostRemovalFailureText(en, failureOfKind(HostPresentationFailureKind::unknown)), generic);
        QCOMPARE(hostRemovalFailureText(en, failureOfKind(HostPresentationFailureKind::outputUnavailable)), generic);
        QCOMPARE(hostRemovalFailureText(en, std::make_exception_ptr(std::runtime_error("boom"))), generic);
        QCOMPARE(hostRemovalFailureText(en, failureOfKind(HostPresentationFailureKind::customerMismatch)),
                 QStringLiteral("This account belongs to a different customer. Existing players were not changed."));
    }

    // The row's text is its script: a "review" prefix means sign in first, and the ending says how
    // the page is left.
    void leavingCancelsTheSetupSession_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("closed on the sign-in") << "close";
        QTest::newRow("closed on the review") << "review close";
        QTest::newRow("back on the sign-in") << "back";
        QTest::newRow("cancel on the review") << "review cancel";
    }
    void leavingCancelsTheSetupSession()
    {
        QFETCH(QString, how);
        RemovePage page(host({bar()}), AppLanguage::en, kBar);
        page.port.authenticateAnswer = account();
        // "review close" signs in here and then takes the first branch below; "back" skips the
        // sign-in; "review cancel" signs in and falls through to the last branch.
        if (how.startsWith(u"review"))
            signIn(*page.screen);
        if (how.endsWith(u"close")) {
            // Destroys the screen without pressing anything, as when the window closes. The cancel
            // call has to come from the screen's going away, and settle() gives it the chance to
            // run; no navigation may follow.
            page.screen.reset();
            settle();
            QVERIFY(page.moves.isEmpty());
        } else if (how == u"back") {
            page.screen->findChild<QToolButton *>(QStringLiteral("HostPageBack"))->click();
            settle();
            QCOMPARE(page.moves, QStringList{QStringLiteral("go /host")});
        } else {
            page.screen->cancelButton()->click();
            settle();
            QCOMPARE(page.moves, QStringList{QStringLiteral("go /host")});
        }
        // Looks for the call anywhere in the list, since the rows that sign in also log an
        // authenticate call.
        QVERIFY(page.port.calls.contains(QStringLiteral("cancelSetupSession")));
        QVERIFY(!page.port.calls.contains(u"removeDevice " + kBar));
    }

    void aPlayerThatIsNotHereSendsBackToTheList()
    {
        // The host has no rows, so the id matches no player. The page then shows a notice and a
        // way back, with no sign-in form.
        RemovePage page(host({}), AppLanguage::en, QStringLiteral("dev-gone"));
        QCOMPARE(qobject_cast<HostTintedBox *>(page.screen->statusNotice())->textLabel()->text(),
                 QStringLiteral("This player is no longer on this computer."));
        QVERIFY(!page.screen->credentials());
        page.screen->openListButton()->click();
        QCOMPARE(page.moves, QStringList{QStringLiteral("go /host")});
    }

    // ---- computer settings ----

    void zoneCountsAreRefreshedAndMarkedWhenStale_data()
    {
        QTest::addColumn<bool>("stale");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("fresh") << false
                               << "Each player counts as one device. Every player registered in the zone is "
                                  "counted, including those on other computers.";
        QTest::newRow("stale") << true << "Could not refresh these counts. Showing the last known numbers.";
    }
    void zoneCountsAreRefreshedAndMarkedWhenStale()
    {
        QFETCH(bool, stale);
        QFETCH(QString, subtitle);
        const QList<HostZoneQuota> quotas{{QStringLiteral("Lounge"), QStringLiteral("District 1"), 2, 5},
                                          {QStringLiteral("Garden"), QStringLiteral("District 3"), 3, 3}};
        SettingsPage page(host({bar()}, UsageMode::multi, quotas, stale), AppLanguage::en, HostSettingsServices{});
        // Opening the page asks for fresh counts exactly once.
        QCOMPARE(page.port.calls.count(QStringLiteral("refreshZoneQuotas")), 1);
        QCOMPARE(page.screen->zoneTitles().size(), 2);
        // The quota is given as Lounge, District 1, 2, 5. The title puts the second field first
        // and then the counts, hence "District 1 / Lounge: 2/5".
        QCOMPARE(page.screen->zoneTitles().at(0)->text(),
                 QStringLiteral("District 1 / Lounge: 2/5 players registered"));
        // Staleness belongs to the whole snapshot and not to one zone, so the rows all carry the
        // same subtitle.
        for (QLabel *label : page.screen->zoneSubtitles())
            QCOMPARE(label->text(), subtitle);
        // A later snapshot marks them stale.
        page.port.publish(host({bar()}, UsageMode::multi, quotas, true));
        settle();
        for (QLabel *label : page.screen->zoneSubtitles())
            QCOMPARE(label->text(), QStringLiteral("Could not refresh these counts. Showing the last known numbers."));
    }

    void whatThePageShowsFollowsTheMode_data()
    {
        QTest::addColumn<UsageMode>("mode");
        QTest::addColumn<bool>("players");
        QTest::addColumn<QStringList>("sections");
        QTest::addColumn<QString>("usage");
        // The titles are compared as a whole list, so both the set of sections and their order
        // count. The single-player row lacks the shared storage and the language sections.
        QTest::newRow("multi") << UsageMode::multi << true
                               << QStringList{"This computer",        "Shared audio storage",
                                              "Language for this computer", "How this app is used",
                                              "Audio outputs",        "Window behavior",
                                              "Diagnostics"}
                               << "Multiple players on this computer";
        QTest::newRow("single, no players") << UsageMode::single << false
                                            << QStringList{"This computer", "How this app is used", "Audio outputs",
                                                           "Window behavior", "Diagnostics"}
                                            << "One player";
    }
    void whatThePageShowsFollowsTheMode()
    {
        QFETCH(UsageMode, mode);
        QFETCH(bool, players);
        QFETCH(QStringList, sections);
        QFETCH(QString, usage);
        // Declared before the page, which keeps a pointer to its controller and must be destroyed
        // first.
        SharedLimit limit;
        SettingsPage page(host(players ? QList<HostDeviceView>{bar()} : QList<HostDeviceView>{}, mode),
                          AppLanguage::en, limit.services());
        QCOMPARE(page.screen->sectionTitles(), sections);
        // The storage limit is the whole computer's, shown only where every player shares it.
        QCOMPARE(page.screen->findChild<StorageCapacitySettingCard *>() != nullptr, mode == UsageMode::multi);
        // With no player configured there is no setup to change, so the button is disabled, and
        // the click below is tried only when there is one.
        QCOMPARE(page.screen->changeSetupButton()->isEnabled(), players);
        QVERIFY(!page.screen->frame()->settingsButton());
        bool usageShown = false;
        for (QLabel *label : page.screen->findChildren<QLabel *>())
            usageShown = usageShown || label->text() == usage;
        QVERIFY(usageShown);
        if (players) {
            page.screen->changeSetupButton()->click();
            QCOMPARE(page.moves, QStringList{QStringLiteral("push /host/setup?purpose=mode")});
        }
        QVERIFY(page.screen->diagnostics()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        // The text is compared in full. The player count follows the rows passed in above: 1 with
        // Bar, 0 with the empty list.
        QCOMPARE(page.screen->diagnostics()->text(),
                 QString(u"Computer: FRONT-DESK-PC\nConfigured players: " + QString::number(players ? 1 : 0) +
                         u"\nActionable problems: 0"));
    }

    void aLimitThatCannotBeAppliedSaysSo_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("failed");
        QTest::newRow("en") << AppLanguage::en << "Shared audio storage" << "Storage limit"
                            << "Could not apply the new limit.";
        QTest::newRow("vi") << AppLanguage::vi << "Bộ nhớ nhạc dùng chung" << "Giới hạn bộ nhớ"
                            << "Không áp dụng được giới hạn mới.";
    }
    void aLimitThatCannotBeAppliedSaysSo()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, section);
        QFETCH(QString, title);
        QFETCH(QString, failed);
        SharedLimit limit;
        SettingsPage page(host({bar()}), language, limit.services());
        QVERIFY(page.screen->sectionTitles().contains(section));
        auto *card = page.screen->findChild<StorageCapacitySettingCard *>();
        QVERIFY(card);
        QStringList texts;
        for (QLabel *label : card->findChildren<QLabel *>())
            texts << label->text();
        QVERIFY2(texts.contains(title), qPrintable(texts.join(u" | ")));
        QStringList chips;
        // The chips are read in display order, and later lines rely on it: index 2 is "2 GiB" and
        // index 3 is "5 GiB".
        for (QPushButton *chip : card->section()->chips())
            chips << chip->text();
        QCOMPARE(chips, (QStringList{"512 MiB", "1 GiB", "2 GiB", "5 GiB", "10 GiB"}));
        // isVisibleTo(card) asks whether the label would show if the card did, so a hidden or
        // scrolled parent does not affect the answer.
        QVERIFY(!card->section()->failedLabel()->isVisibleTo(card));

        card->section()->chips().at(3)->click();
        // The change is applied asynchronously, so this runs the event loop until the controller
        // stops applying. The factory in SharedLimit throws, so the attempt always ends in
        // failure.
        QTRY_VERIFY(!limit.capacity.state().value().applying);
        settle();
        QCOMPARE(card->section()->failedLabel()->text(), failed);
        QVERIFY(card->section()->failedLabel()->isVisibleTo(card));
        // The cache never took it: the limit stays where it was, and nothing is stored.
        QVERIFY(card->section()->chips().at(2)->isChecked());
        QVERIFY(!card->section()->chips().at(3)->isChecked());
        // The stored value reads as the default because the key is absent, which the next line
        // checks separately; comparing the capacity alone could not tell a stored default from
        // none.
        QCOMPARE(storedCacheCapacity(limit.preferences), kDefaultCacheCapacity);
        QVERIFY(!limit.preferences.string(kCacheCapacityKey));
    }

    void outputsNameThePlayerUsingThem()
    {
        // The host lists only Bar, so the name "Patio" has to come from the output entry itself.
        // The free output has no owner and gets an empty subtitle.
        SettingsPage page(host({bar()}), AppLanguage::en, HostSettingsServices{});
        QStringList subtitles;
        for (QLabel *label : page.screen->outputSubtitles())
            subtitles << label->text();
        QCOMPARE(subtitles, (QStringList{"In use by Bar", "In use by Patio", QString()}));
    }

    void anUnreadableOutputListOffersARetry()
    {
        ManualTime time;
        ScriptedHostPort port(time, host({bar()}));
        port.outputs = outputs();
        // Set before the screen is built, since the first read must already fail. The screen is
        // declared after the port and is therefore destroyed before it.
        port.listFailure = failureOfKind(HostPresentationFailureKind::unknown);
        HostSettingsScreen screen(HostScreenContext{&port, nullptr, {}, {}}, HostSettingsServices{});
        screen.show();
        settle();
        QVERIFY(screen.outputsRetryButton());
        QCOMPARE(screen.findChild<QLabel *>(QStringLiteral("HostOutputsUnreadable"))->text(),
                 QStringLiteral("Could not read the audio outputs."));
        port.listFailure = nullptr;
        screen.outputsRetryButton()->click();
        settle();
        QVERIFY(!screen.outputsRetryButton());
        // One row for each entry of outputs(), so the retry filled the list that could not be read
        // before.
        QCOMPARE(screen.outputSubtitles().size(), 3);
    }

    void thePageFunctionsTakeTheRoutesPlayer()
    {
        ManualTime time;
        ScriptedHostPort port(time, host({bar()}));
        const HostScreenContext context{&port, nullptr, {}, {}};
        // The encoded id has to come back as "dev bar/1". The title "Remove Bar" checked below
        // proves it, because the row is found only by the decoded id.
        const auto output = matchLocation(QStringLiteral("/host/devices/dev%20bar%2F1/output"));
        const auto remove = matchLocation(QStringLiteral("/host/devices/dev%20bar%2F1/remove"));
        const auto settings = matchLocation(QStringLiteral("/host/settings"));
        // The matches are dereferenced below, so a location that matched no route must stop the
        // test here.
        QVERIFY(output && remove && settings);
        // The pages are built without a parent widget, so the test owns them; being declared after
        // the port, they are deleted before it.
        std::unique_ptr<QWidget> outputPage(buildHostOutputPage(context, *output));
        std::unique_ptr<QWidget> removePage(buildHostRemoveDevicePage(context, *remove));
        std::unique_ptr<QWidget> settingsPage(buildHostSettingsPage(context, HostSettingsServices{}, *settings));
        QVERIFY(qobject_cast<HostOutputScreen *>(outputPage.get()));
        QCOMPARE(qobject_cast<HostRemoveDeviceScreen *>(removePage.get())->titleText(), QStringLiteral("Remove Bar"));
        QVERIFY(qobject_cast<HostSettingsScreen *>(settingsPage.get()));
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }
    // Each block has its own page, closed before the next one opens. The language code ends the
    // picture's name, as in "host-output-en", so the two rows do not overwrite each other.
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        const QString code = languageCode(language);
        {
            OutputPage page(host({bar()}), language, kBar);
            choose(*page.screen, 2);
            QVERIFY(!saveScreenshot(*page.screen, u"host-output-" + code).isNull());
        }
        {
            OutputPage page(host({bar(true)}), language, kBar);
            QVERIFY(!saveScreenshot(*page.screen, u"host-output-pause-first-" + code).isNull());
        }
        {
            RemovePage page(host({bar()}), language, kBar);
            QVERIFY(!saveScreenshot(*page.screen, u"host-remove-sign-in-" + code).isNull());
            page.port.authenticateAnswer = account();
            signIn(*page.screen);
            QVERIFY(!saveScreenshot(*page.screen, u"host-remove-review-" + code).isNull());
        }
        {
            const QList<HostZoneQuota> quotas{{QStringLiteral("Lounge"), QStringLiteral("District 1"), 2, 5},
                                              {QStringLiteral("Garden"), QStringLiteral("District 3"), 3, 3}};
            // Includes the autostart controller, unlike SharedLimit, so the settings page is drawn
            // with everything it can change.
            ComputerServices limit;
            SettingsPage page(host({bar(), hostRow(QStringLiteral("dev-patio"), QStringLiteral("Patio"),
                                                   QStringLiteral("Garden"), QStringLiteral("HDMI Audio"))},
                                   UsageMode::multi, quotas, true),
                              language, limit.services());
            // Page opens its screen 860 high. The settings are longer, so the widget is made 1500
            // high, and settle() lets the layout follow before the picture is taken.
            page.screen->resize(1100, 1500);
            settle();
            QVERIFY(!saveScreenshot(*page.screen, u"host-settings-" + code).isNull());
            // A limit the cache did not take.
            page.screen->findChild<StorageCapacitySettingCard *>()->section()->chips().at(3)->click();
            // Waits for the failing change to end, so that the second picture shows the error and
            // not the state in between.
            QTRY_VERIFY(!limit.capacity.state().value().applying);
            settle();
            QVERIFY(!saveScreenshot(*page.screen, u"host-settings-limit-failed-" + code).isNull());
        }
    }
};

// The class with Q_OBJECT is declared in this source file, so its moc output has to be included
// here, after the class, for the test to link.
QAVI_TEST_THEMED_MAIN(TestHostDevicePages)
#include "tst_host_device_pages.moc"
