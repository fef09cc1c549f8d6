/*
 * Drives a real host overview screen through its widgets and checks what it shows and what it asks
 * for. A test builds player rows, wraps them in a snapshot and hands that to an Overview, which
 * owns a recording port, throwaway preferences, a locale and the shown window. Clicks then leave
 * two traces to compare: calls on the port, and router moves as "go ..." or "push ..." strings.
 * Publishing another snapshot on the port redraws the screen at once, so pointers to row widgets
 * should be fetched again afterwards. Modal dialogs block the click that opens them, so their
 * answer has to be scheduled before that click.
 */
#include "core/i18n/locale_controller.h"
#include "core/storage/preferences_store.h"
#include "core/widgets/action_snack_bar.h"
#include "features/playback_host/presentation/screens/host_overview_screen.h"
#include "features/playback_host/presentation/widgets/host_device_list.h"
#include "features/playback_host/presentation/widgets/host_overview_parts.h"
#include "features/playback_host/presentation/widgets/host_page_kit.h"
#include "../host_snapshot_fixtures.h"
#include "recording_host_port.h"
#include "support/screenshots.h"
#include "support/test_main.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace qavi;
using namespace qavi::test;

// Lets a whole row travel through a QVariant, which is how QTest::addColumn and QFETCH carry the
// "row" column of actionsFollowTheStatus.
Q_DECLARE_METATYPE(qavi::HostDeviceView)

namespace {

const QString kA = QStringLiteral("dev-a");
// The space and the slash are deliberate: routes must escape them, while calls on the port must
// carry the id unchanged. A plain id like kA would pass even with no escaping at all.
const QString kB = QStringLiteral("dev b/1");

// Gives a snapshot in multi usage mode, running unless another surface is passed. Tests that need
// no usage mode call hostSnapshot directly instead.
HostPresentationSnapshot multiHost(QList<HostDeviceView> rows, HostSurface surface = HostSurfaceRunning{})
{
    return hostSnapshot(std::move(surface), UsageMode::multi, std::move(rows));
}

// The search tests lean on these exact words: LOUNGE is in capitals to be found by a lower-case
// query, and "usb" occurs in the patio's output label but not in the bar's.
QList<HostDeviceView> barAndPatio()
{
    return {hostRow(kA, QStringLiteral("Bar"), QStringLiteral("LOUNGE"), QStringLiteral("Built-in Audio Analog Stereo")),
            hostRow(kB, QStringLiteral("Patio"), QStringLiteral("Garden"), QStringLiteral("USB Audio Speakers"))};
}

// The overview in a window of the given size, with the router's moves recorded.
struct Overview {
    // The snapshot is in the port before the screen exists, so the first drawing already shows it.
    // The confirmation defaults to the real exit dialog, which is what the exit tests answer.
    explicit Overview(HostPresentationSnapshot snapshot, AppLanguage language = AppLanguage::en,
                      QSize size = QSize(1280, 800), HostFrame::Confirm confirm = &showHostExitConfirmation)
        : port(std::move(snapshot)), preferences(folder.filePath(QStringLiteral("preferences.ini"))),
          locale(&preferences)
    {
        // The language is settled before the screen is built, so that texts are compared in the
        // requested language from the first drawing on.
        qavi::test::await(locale.setLanguage(language));
        // The context points at this object's port and locale, and the two callbacks capture this.
        // An Overview must therefore stay where it was built and outlive its screen. Both kinds of
        // move go into one list, so their relative order can be checked too.
        HostScreenContext context{&port, &locale, [this](const QString &l) { moves << QString(u"go " + l); },
                                  [this](const QString &l) { moves << QString(u"push " + l); }};
        screen = std::make_unique<HostOverviewScreen>(context, nullptr, std::move(confirm));
        screen->resize(size);
        screen->show();
        // One pass of the event loop handles what showing and resizing have queued, before a test
        // reads widths or visibility.
        QTest::qWait(0);
    }

    HostDeviceList &list() const { return *screen->deviceList(); }
    // Looks the row up afresh on each call. An unknown id ends the whole run through qFatal,
    // because a reference has no way to say that nothing was found. Don't hold the result across a
    // publish, since the rows may be built again.
    HostDeviceActions &actionsOf(const QString &id) const
    {
        HostDeviceActions *actions = list().actionsOf(id);
        if (!actions)
            qFatal("no row for %s", qPrintable(id));
        return *actions;
    }
    // Names come in list order and join name, zone and status, as in "Bar, LOUNGE, Ready", so one
    // comparison covers which rows are shown, their order and their state.
    QStringList rowNames() const
    {
        QStringList names;
        for (QWidget *row : list().rowWidgets())
            names << row->accessibleName();
        return names;
    }

    // The order of these members matters. Preferences need the folder's path and the locale needs
    // the preferences, so they are initialised in that order. The screen comes last and is
    // destroyed first, while the port, the locale and the list of moves it refers to still exist.
    RecordingHostPort port;
    QTemporaryDir folder;
    PreferencesStore preferences;
    LocaleController locale;
    QStringList moves;
    std::unique_ptr<HostOverviewScreen> screen;
};

// Answers the next modal dialog from inside its own loop: `look` reads it first.
void answerNextDialog(const std::function<void(QDialog &)> &look)
{
    // The zero timer fires once an event loop runs, which for a modal dialog is the dialog's own
    // loop. The function is captured by copy because this call returns long before it is used;
    // whatever that function itself captured by reference must still be alive then.
    QTimer::singleShot(0, [look] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // With no dialog open this only warns and look is not called. Callers that expect a dialog
        // therefore set a flag inside look and check it afterwards.
        if (!dialog) {
            qWarning("no dialog was shown");
            return;
        }
        look(*dialog);
    });
}

// A missing menu gives an empty list, so a comparison with the expected entries fails with a
// readable difference instead of a crash.
QStringList menuTexts(QMenu *menu)
{
    QStringList texts;
    if (menu) {
        for (QAction *action : menu->actions())
            texts << action->text();
    }
    return texts;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the test
// of the same name. Each test builds its own Overview, so nothing carries over from one to the
// next.
class TestHostOverviewScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<HostDeviceView>(); }

    void exitWithNobodyPlayingAsksNothing()
    {
        Overview overview(multiHost(barAndPatio()));
        bool asked = false;
        // Scheduled although no dialog is expected: if one did appear, it would be noted and
        // rejected instead of blocking the click below.
        answerNextDialog([&asked](QDialog &dialog) {
            asked = true;
            dialog.reject();
        });
        overview.screen->frame()->exitButton()->click();
        QCOMPARE(overview.port.calls, QStringList{"requestExit"});
        // Gives the timer time to fire. Without this wait the flag would still be false simply
        // because the callback had not run.
        QTest::qWait(10);
        QVERIFY(!asked);
    }

    void exitWithPlayersAsksFirst_data()
    {
        // The answer column picks the button pressed in the dialog, and exits says whether the
        // port should then hear requestExit. Title and confirm carry the number of players that
        // would stop, here 1.
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("exits");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("confirm");
        QTest::newRow("keep open") << AppLanguage::en << "keep" << false << "Exit and stop 1 players?" << "Exit and stop 1";
        // "dismiss" matches neither button name, so the test falls through to reject(), which must
        // count as keeping the app open.
        QTest::newRow("closed without a choice") << AppLanguage::en << "dismiss" << false << "Exit and stop 1 players?"
                                                 << "Exit and stop 1";
        QTest::newRow("exit") << AppLanguage::en << "exit" << true << "Exit and stop 1 players?" << "Exit and stop 1";
        QTest::newRow("exit, Vietnamese") << AppLanguage::vi << "exit" << true << "Thoát và dừng 1 bộ phát?"
                                          << "Thoát và dừng 1";
    }

    void exitWithPlayersAsksFirst()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, answer);
        QFETCH(bool, exits);
        QFETCH(QString, title);
        QFETCH(QString, confirm);
        auto rows = barAndPatio();
        // Only the bar plays, so the dialog should count 1 and list the bar alone; the idle patio
        // must not appear.
        rows[0] = playing(rows[0]);
        Overview overview(multiHost(rows), language);
        bool seen = false;
        // Capturing by reference is fine here because the callback runs inside the click further
        // down, while these locals are still in scope.
        answerNextDialog([&](QDialog &dialog) {
            seen = true;
            QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("HostExitTitle"))->text(), title);
            const auto players = dialog.findChildren<QLabel *>(QStringLiteral("HostExitPlayer"));
            QCOMPARE(players.size(), 1);
            QCOMPARE(players.first()->text(), QStringLiteral("• Bar — LOUNGE"));
            auto *keep = dialog.findChild<QPushButton *>(QStringLiteral("HostExitKeepOpen"));
            auto *exit = dialog.findChild<QPushButton *>(QStringLiteral("HostExitConfirm"));
            QCOMPARE(exit->text(), confirm);
            // Keeping the app open is where the focus starts, so Enter does not stop the music.
            QVERIFY(keep->hasFocus() || dialog.focusWidget() == keep);
            // Taken before any answer, since each of the three answers closes the dialog.
            saveScreenshot(dialog, u"host-exit-confirmation-" + languageCode(language));
            if (answer == u"keep")
                keep->click();
            else if (answer == u"exit")
                exit->click();
            else
                dialog.reject();
        });
        // Does not return until the dialog has been answered, so seen and the port's calls can be
        // checked straight away.
        overview.screen->frame()->exitButton()->click();
        QVERIFY(seen);
        QCOMPARE(overview.port.calls, exits ? QStringList{"requestExit"} : QStringList{});
    }

    void searchKeepsTheMetricsOfTheWholeComputer()
    {
        auto rows = barAndPatio();
        rows[1] = playing(rows[1]);
        // A third player with a lost output makes the three metrics differ from a mere count of
        // rows: 3 configured, 1 playing (the patio), 1 problem (the kitchen).
        rows << hostRow(QStringLiteral("dev-c"), QStringLiteral("Kitchen"), QStringLiteral("Back of house"));
        rows.back().output = HostDeviceOutput::missing;
        Overview overview(multiHost(rows));
        // Reads the header again on each call, so the same expected list can be compared after
        // each search.
        const auto metrics = [&] {
            QStringList out;
            for (QWidget *metric : overview.screen->header()->metrics())
                out << metric->accessibleName();
            return out;
        };
        const QStringList all{"configured: 3", "playing: 1", "problems: 1"};
        QCOMPARE(metrics(), all);
        QVERIFY(!overview.screen->clearSearchAction()->isVisible());

        // A lower-case query finds the zone written in capitals.
        QTest::keyClicks(overview.screen->searchField(), QStringLiteral("  lounge "));
        // The query was typed with two spaces before and one after, so this also shows that
        // surrounding spaces are ignored. One row is left, yet the metrics below still count three
        // players.
        QCOMPARE(overview.rowNames(), QStringList{"Bar, LOUNGE, Ready"});
        QCOMPARE(metrics(), all);
        QVERIFY(overview.screen->clearSearchAction()->isVisible());
        // The output label is searched too.
        overview.screen->searchField()->setText(QStringLiteral("usb"));
        QCOMPARE(overview.rowNames(), QStringList{"Patio, Garden, Playing"});
        // And the branch.
        overview.screen->searchField()->setText(QStringLiteral("DISTRICT"));
        // All three rows share the branch, so a match on it narrows nothing.
        QCOMPARE(overview.list().rowWidgets().size(), 3);

        // Matches no field of any row, which brings up the message for a fruitless search rather
        // than an empty list without a word.
        overview.screen->searchField()->setText(QStringLiteral("rooftop"));
        QVERIFY(overview.list().rowWidgets().isEmpty());
        QCOMPARE(overview.list().emptyLabel()->text(), QStringLiteral("No player matches this search."));
        QCOMPARE(metrics(), all);
        saveScreenshot(*overview.screen, QStringLiteral("host-overview-no-match-en"));

        // Clearing does three things at once: it empties the field, brings back the three rows and
        // hides the action itself.
        overview.screen->clearSearchAction()->trigger();
        QCOMPARE(overview.screen->searchField()->text(), QString());
        QCOMPARE(overview.list().rowWidgets().size(), 3);
        QVERIFY(!overview.screen->clearSearchAction()->isVisible());

        // A new snapshot keeps the query.
        overview.screen->searchField()->setText(QStringLiteral("garden"));
        overview.port.publish(multiHost(barAndPatio()));
        QCOMPARE(overview.rowNames(), QStringList{"Patio, Garden, Ready"});
        // The metrics follow the new snapshot and not the filter: two players are configured
        // although the query leaves one row visible.
        QCOMPARE(metrics(), (QStringList{"configured: 2", "playing: 0", "problems: 0"}));
    }

    void actionsFollowTheStatus_data()
    {
        QTest::addColumn<HostDeviceView>("row");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<bool>("retry");
        // Whether the table shows changing the output as a button of its own. When it is false the
        // same action may sit in the menu instead, as for "ready", or be absent altogether, as for
        // "revoked".
        QTest::addColumn<bool>("changeOutputInTable");
        QTest::addColumn<QString>("transport");
        // An empty reason means that the transport button is enabled; otherwise this is the
        // explanation the user should get.
        QTest::addColumn<QString>("disabledReason");
        QTest::addColumn<QStringList>("menu");
        QTest::addColumn<bool>("open");

        const HostDeviceView ready = hostRow(kA, QStringLiteral("Bar"), QStringLiteral("LOUNGE"));
        const QString remove = QStringLiteral("Remove player");
        const QString change = QStringLiteral("Change audio output");
        // Copies the ready row and applies one edit, so a case differs from "ready" only in what
        // its lambda changes.
        const auto with = [&ready](auto edit) {
            HostDeviceView row = ready;
            edit(row);
            return row;
        };
        QTest::newRow("ready") << ready << "Ready" << "success" << false << false << "Play" << "" << QStringList{change, remove}
                               << true;
        QTest::newRow("playing") << playing(ready) << "Playing" << "success" << false << false << "Pause" << ""
                                 << QStringList{change, remove} << true;
        QTest::newRow("output returned")
            << with([](HostDeviceView &r) { r.output = HostDeviceOutput::returned; }) << "Output returned" << "warning"
            << false << false << "Resume" << "" << QStringList{change, remove} << true;
        QTest::newRow("output lost") << with([](HostDeviceView &r) { r.output = HostDeviceOutput::missing; })
                                     << "Output lost" << "warning" << true << true << "Play"
                                     << "Reconnect or change this player's output first." << QStringList{remove} << true;
        // The label is cleared along with the binding. Retry is not offered here, unlike for a
        // lost output, as there is no bound output to look for again.
        QTest::newRow("no output yet") << with([](HostDeviceView &r) {
            r.output = HostDeviceOutput::unbound;
            r.outputLabel.reset();
        }) << "Registered, output incomplete"
                                       << "warning" << false << true << "Play" << "Finish output setup before starting."
                                       << QStringList{remove} << true;
        // Revoked and pending removal are the two cases that cannot be opened; removing the player
        // is the only menu entry left to them.
        QTest::newRow("revoked") << with([](HostDeviceView &r) { r.runtime = DeviceRuntimeRevokedView{}; })
                                 << "Player revoked" << "warning" << false << false << "Play"
                                 << "This player has been revoked." << QStringList{remove} << false;
        QTest::newRow("removal pending") << with([](HostDeviceView &r) { r.pendingRemoval = true; })
                                         << "Removal pending" << "warning" << false << false << "Play"
                                         << "Wait for removal confirmation before using this player."
                                         << QStringList{remove} << false;
        // The output is fine here, so changing it stays in the menu while retry appears as a
        // button.
        QTest::newRow("failed") << with([](HostDeviceView &r) { r.runtime = DeviceRuntimeFailedView{}; })
                                << "Player error" << "warning" << true << false << "Play"
                                << "Try again; if it keeps failing, remove this player and add it again."
                                << QStringList{change, remove} << true;
    }

    void actionsFollowTheStatus()
    {
        QFETCH(HostDeviceView, row);
        QFETCH(QString, chip);
        QFETCH(QString, tone);
        QFETCH(bool, retry);
        QFETCH(bool, changeOutputInTable);
        QFETCH(QString, transport);
        QFETCH(QString, disabledReason);
        QFETCH(QStringList, menu);
        QFETCH(bool, open);

        // Each case is checked in both forms of the list: 1280 wide gives the table, 720 the
        // compact rows.
        for (const bool table : {true, false}) {
            Overview overview(multiHost({row}), AppLanguage::en, table ? QSize(1280, 800) : QSize(720, 800));
            QCOMPARE(overview.list().showsTable(), table);
            const HostDeviceActions &actions = overview.actionsOf(kA);
            auto *chipLabel = overview.list().rowWidgets().first()->findChild<QLabel *>(QStringLiteral("HostStatusChip"));
            QCOMPARE(chipLabel->text(), chip);
            QCOMPARE(chipLabel->accessibleName(), chip);
            QCOMPARE(chipLabel->property("tone").toString(), tone);
            QCOMPARE(actions.retryButton() != nullptr, retry);
            // Outside the table there is no menu to hold the change of output, so it is a button
            // there whenever the player can be opened. For "ready" that means no button in the
            // table but one in the compact row.
            const bool usable = open;
            QCOMPARE(actions.changeOutputButton() != nullptr, table ? changeOutputInTable : usable);
            QCOMPARE(actions.transportButton()->text(), transport);
            QCOMPARE(actions.transportButton()->isEnabled(), disabledReason.isEmpty());
            if (disabledReason.isEmpty()) {
                QCOMPARE(actions.transportButton()->toolTip(), transport);
            } else {
                // For a disabled button the reason is on the widget holding it, and the accessible
                // name joins both, as in "Play. This player has been revoked."
                QCOMPARE(actions.transportHolder()->toolTip(), disabledReason);
                QCOMPARE(actions.transportButton()->accessibleName(), transport + u". " + disabledReason);
            }
            if (table) {
                // With two entries the button is labelled as a general menu. With one it is named
                // after that single action, which is also its name in the compact row.
                QCOMPARE(menuTexts(actions.secondaryMenu()), menu);
                QCOMPARE(actions.secondaryButton()->toolTip(),
                         menu.size() == 2 ? QStringLiteral("More options") : QStringLiteral("Remove player"));
            } else {
                QVERIFY(!actions.secondaryMenu());
                QCOMPARE(actions.secondaryButton()->toolTip(), QStringLiteral("Remove player"));
            }
            // Players that cannot be opened have no open button at all, rather than a disabled
            // one.
            QCOMPARE(actions.openButton() != nullptr, open);
        }
    }

    // The output cell of the table: the label over a detail that follows the binding. A bound
    // player is never asked to choose an output, even before any listing has named its output.
    void theOutputCellFollowsTheBinding_data()
    {
        // The enum travels as an int, which needs no metatype declaration, and is cast back in the
        // test. An empty label stands for an output that has not been named.
        QTest::addColumn<int>("output");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("bound and named") << int(HostDeviceOutput::present) << QStringLiteral("USB Audio Speakers")
                                         << QStringList{"USB Audio Speakers"};
        QTest::newRow("bound, not named yet") << int(HostDeviceOutput::present) << QString()
                                              << QStringList{"No output bound"};
        QTest::newRow("bound, output lost") << int(HostDeviceOutput::missing) << QString()
                                            << QStringList{"No output bound"};
        QTest::newRow("bound, output returned") << int(HostDeviceOutput::returned) << QStringLiteral("HDMI")
                                                << QStringList{"HDMI"};
        // The only case with two lines: the request to choose an output depends on the binding,
        // not on the missing label, which two bound cases above lack as well.
        QTest::newRow("not bound") << int(HostDeviceOutput::unbound) << QString()
                                   << QStringList{"No output bound", "Choose an output before use"};
    }
    void theOutputCellFollowsTheBinding()
    {
        QFETCH(int, output);
        QFETCH(QString, label);
        QFETCH(QStringList, lines);
        HostDeviceView row = hostRow(kA, QStringLiteral("Bar"), QStringLiteral("LOUNGE"));
        row.output = HostDeviceOutput(output);
        row.outputLabel = label.isEmpty() ? std::nullopt : std::optional<QString>(label);
        Overview overview(multiHost({row}));
        // The cell looked up next belongs to the table form, so the default window has to be wide
        // enough for it.
        QVERIFY(overview.list().showsTable());
        auto *cell = overview.list().rowWidgets().first()->findChild<QWidget *>(QStringLiteral("HostCellOutput"));
        QVERIFY(cell);
        QStringList shown;
        // Compares the full text and not what is painted, so a narrow column that shortens a line
        // does not change the result.
        for (const HostElidedLabel *line : cell->findChildren<HostElidedLabel *>())
            shown << line->fullText();
        QCOMPARE(shown, lines);
    }

    void rowActionsReachTheHostAndTheRouter()
    {
        auto rows = barAndPatio();
        rows[0].output = HostDeviceOutput::returned;
        rows[1].output = HostDeviceOutput::missing;
        Overview overview(multiHost(rows));
        // The id "dev b/1" must stay a single path segment: the space becomes %20 and the slash
        // %2F. Left as it is, the slash would split the id in two.
        const QString baseB = QStringLiteral("/host/devices/dev%20b%2F1");

        // A returned output is resumed by retrying the bound output, not by toggling.
        overview.actionsOf(kA).transportButton()->click();
        QCOMPARE(overview.port.calls, QStringList{"retryBoundOutput dev-a"});
        overview.actionsOf(kB).retryButton()->click();
        overview.actionsOf(kB).changeOutputButton()->click();
        // Remove is the last entry, and for this player with a lost output also the only one,
        // because changing the output is a button of its own.
        overview.actionsOf(kB).secondaryMenu()->actions().constLast()->trigger();
        overview.actionsOf(kB).openButton()->click();
        // Opening a player first selects it on the host and then moves. The change of output and
        // the removal are pushed and leave no call on the port, while the channels page is reached
        // with "go".
        QCOMPARE(overview.port.calls, (QStringList{"retryBoundOutput dev-a", "retryBoundOutput dev b/1",
                                                   "selectDeviceView dev b/1"}));
        QCOMPARE(overview.moves, (QStringList{"push " + baseB + "/output", "push " + baseB + "/remove",
                                              "go " + baseB + "/channels"}));

        // Play publishes the next snapshot at once; the row that was pressed is redrawn from it.
        overview.port.publish(multiHost(barAndPatio()));
        overview.actionsOf(kA).transportButton()->click();
        QCOMPARE(overview.port.calls.constLast(), QStringLiteral("togglePlayback dev-a"));
        QCOMPARE(overview.actionsOf(kA).transportButton()->text(), QStringLiteral("Pause"));
        // Metric 1 is the number of players playing, the second of the three in the header.
        QCOMPARE(overview.screen->header()->metricNumber(1)->text(), QStringLiteral("1"));
        QTest::qWait(0);
        // The actions are looked up again because the row was redrawn after the first press; a
        // reference kept from before could point at a deleted widget.
        overview.actionsOf(kA).transportButton()->click();
        QCOMPARE(overview.actionsOf(kA).transportButton()->text(), QStringLiteral("Play"));
    }

    void aFailedActionSaysSoAndGoesNowhere()
    {
        Overview overview(multiHost(barAndPatio()), AppLanguage::vi);
        // These two operations now fail on the port. They are still recorded, which is why both
        // appear in the calls below.
        overview.port.failing = QStringList{"togglePlayback", "selectDeviceView"};
        overview.actionsOf(kA).transportButton()->click();
        ActionSnackBar *bar = ActionSnackBar::current(overview.screen.get());
        QVERIFY(bar);
        QCOMPARE(bar->text(),
                 QStringLiteral("Không hoàn tất được thao tác. Hãy kiểm tra trạng thái bộ phát rồi thử lại."));
        overview.actionsOf(kA).openButton()->click();
        QCOMPARE(overview.port.calls, (QStringList{"togglePlayback dev-a", "selectDeviceView dev-a"}));
        // The move to the channels depends on the selection succeeding, so a failed one must leave
        // the user on this page.
        QVERIFY(overview.moves.isEmpty());
        // No new snapshot came, so the button still offers to play instead of showing a state that
        // was not reached.
        QCOMPARE(overview.actionsOf(kA).transportButton()->text(), QStringLiteral("Phát"));
    }

    void aNewSnapshotKeepsTheListWhereItWasScrolled()
    {
        // Twelve rows in a window 600 high give more than 100 pixels to scroll. The check on the
        // maximum guards this, as a shorter list would clamp the value set below.
        QList<HostDeviceView> rows;
        for (int i = 0; i < 12; ++i)
            rows << hostRow(u"dev-" + QString::number(i), u"Player " + QString::number(i), QStringLiteral("Zone"));
        Overview overview(multiHost(rows), AppLanguage::en, QSize(1280, 600));
        const auto scrollBar = [&overview] {
            return overview.list().scrollArea()->verticalScrollBar();
        };
        QVERIFY(scrollBar()->maximum() > 100);
        scrollBar()->setValue(100);
        rows[3] = playing(rows[3]);
        overview.port.publish(multiHost(rows));
        // Retries for a while, since the position may only settle once the new rows have been laid
        // out.
        QTRY_COMPARE(scrollBar()->value(), 100);
        // Shows that the new snapshot really was drawn; otherwise an unchanged scroll position
        // would prove nothing.
        QCOMPARE(overview.screen->header()->metricNumber(1)->text(), QStringLiteral("1"));
    }

    void rowsBuiltAgainShowTheIconsTheyHad()
    {
        // Each report of a player's trouble rebuilds the rows. The style keeps what it draws of an
        // icon in the process's pixmap cache under the icon's own key, so a row drawn again with
        // the icons it had adds nothing there; icons made anew would fill it a little each time.
        QList<HostDeviceView> calm = barAndPatio();
        calm[0] = playing(calm[0]);
        // Both players change: the bar stops playing and the patio loses its output, so their rows
        // need different buttons than in the calm state.
        QList<HostDeviceView> troubled = calm;
        troubled[0].playing = false;
        troubled[1].output = HostDeviceOutput::missing;
        Overview overview(multiHost(calm));
        const auto iconsShown = [&overview] {
            // Maps a row and button to the key of its icon. Copies of one QIcon share the key and
            // a newly made icon gets another. The row's name contains its status, so calm maps are
            // only comparable with calm ones, and troubled with troubled.
            QMap<QString, qint64> keys;
            for (QWidget *row : overview.list().rowWidgets()) {
                for (QAbstractButton *button : row->findChildren<QAbstractButton *>()) {
                    if (!button->icon().isNull())
                        keys.insert(row->accessibleName() + u" / " + button->objectName(), button->icon().cacheKey());
                }
            }
            return keys;
        };
        const QMap<QString, qint64> first = iconsShown();
        // Guards against comparing maps that are empty or nearly so, which would match without
        // proving anything.
        QVERIFY2(first.size() >= 4, qPrintable(QStringList(first.keys()).join(u", ")));
        overview.port.publish(multiHost(troubled));
        const QMap<QString, qint64> inTrouble = iconsShown();
        // The patio's row offers to look for its output again.
        QVERIFY2(QStringList(inTrouble.keys()).filter(QStringLiteral("Patio")).filter(QStringLiteral("HostRetryOutput")).size() == 1,
                 qPrintable(QStringList(inTrouble.keys()).join(u", ")));
        // Going back and forth several times shows that both sets of icons are reused, not just
        // the one drawn last.
        for (int round = 0; round < 3; ++round) {
            overview.port.publish(multiHost(calm));
            QCOMPARE(iconsShown(), first);
            overview.port.publish(multiHost(troubled));
            QCOMPARE(iconsShown(), inTrouble);
        }
    }

    void theTableStartsAtExactly1024AndTheSearchBarStaysInOneLineAt600()
    {
        Overview overview(multiHost(barAndPatio()));
        // The width a part of the page gets decides its form; the window grows or shrinks by the
        // difference, the page's margins staying around the part.
        const auto giveWidth = [&overview](QWidget &part, int width) {
            // Adds the missing width to the window. If the list had 1200 of 1280 and 1024 were
            // wanted, the window would become 1280 + 1024 - 1200 = 1104, leaving the same 80
            // around it.
            overview.screen->resize(overview.screen->width() + width - part.width(), 800);
            QTest::qWait(0);
            // Confirms that the part got exactly this width, since being off by one would test the
            // wrong side of the limit.
            QCOMPARE(part.width(), width);
        };
        HostDeviceList &list = overview.list();
        // Covers the limit itself, one pixel below it, and then the way back from compact rows to
        // the table.
        for (const auto &[width, table] : {std::pair{1024, true}, std::pair{1023, false}, std::pair{1400, true}}) {
            giveWidth(list, width);
            QCOMPARE(list.showsTable(), table);
            QCOMPARE(list.rowWidgets().size(), 2);
        }
        QWidget *bar = overview.screen->findChild<QWidget *>(QStringLiteral("HostSearchBar"));
        // At 600 the parts of the search bar stand side by side; at 599 they are stacked.
        for (const auto &[width, row] : {std::pair{600, true}, std::pair{599, false}}) {
            giveWidth(*bar, width);
            QCOMPARE(overview.screen->searchBarLayout()->direction(),
                     row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        }
    }

    void whatTheComputerNeedsFirst()
    {
        // Never set up: the call to set it up.
        Overview fresh(hostSnapshot(HostSurfaceUnconfigured{}, std::nullopt, {}, std::nullopt, std::nullopt));
        // One screen goes through four snapshots in this test, so the checks also cover leaving
        // each state and not only entering it.
        QVERIFY(fresh.screen->setUpAction());
        QCOMPARE(fresh.screen->setUpAction()->titleLabel()->text(), QStringLiteral("Play music on this computer"));
        fresh.screen->setUpAction()->button()->click();
        QCOMPARE(fresh.moves, QStringList{"go /host/setup"});
        saveScreenshot(*fresh.screen, QStringLiteral("host-overview-unconfigured-en"));

        // Set up once it is: the list, with the notice of what is left to repair.
        fresh.port.publish(multiHost(barAndPatio(), HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}));
        // The list has replaced the call to set up. Of the two notices only the one for recovery
        // may show; the upgrade reason further down swaps them.
        QVERIFY(!fresh.screen->setUpAction());
        QVERIFY(fresh.screen->recoveryNotice()->isVisible());
        QVERIFY(!fresh.screen->upgradeNotice()->isVisible());
        QCOMPARE(fresh.screen->recoveryNotice()->textLabel()->text(),
                 QStringLiteral("A setup did not finish. Continue it instead of adding a new player."));
        fresh.screen->recoveryNotice()->button()->click();
        QCOMPARE(fresh.moves.constLast(), QStringLiteral("go /host/setup"));
        QCOMPARE(fresh.screen->header()->customerLabel()->text(), QStringLiteral("Saigon Coffee Co."));

        // No usage mode yet: nothing to add to.
        fresh.port.publish(hostSnapshot(HostSurfaceRecoveryRequired{HostRecoveryReason::upgrade}, std::nullopt,
                                        barAndPatio(), std::nullopt, std::nullopt));
        QVERIFY(fresh.screen->upgradeNotice()->isVisible());
        QVERIFY(!fresh.screen->recoveryNotice()->isVisible());
        QVERIFY(!fresh.screen->addButton()->isEnabled());
        // That snapshot passes no customer, so the header must drop the name it showed a moment
        // ago.
        QCOMPARE(fresh.screen->header()->customerLabel()->text(), QStringLiteral("Customer not verified"));
        fresh.port.publish(multiHost(barAndPatio()));
        QVERIFY(fresh.screen->addButton()->isEnabled());
        fresh.screen->addButton()->click();
        // Adding a player uses the same setup route as the first setup; only the purpose in the
        // query tells them apart.
        QCOMPARE(fresh.moves.constLast(), QStringLiteral("go /host/setup?purpose=add"));
        fresh.screen->frame()->settingsButton()->click();
        QCOMPARE(fresh.moves.constLast(), QStringLiteral("go /host/settings"));
        QCOMPARE(fresh.screen->frame()->computerNameLabel()->fullText(), QStringLiteral("FRONT-DESK-PC · Linux"));
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }

    // Two players side by side, as a venue sees them: one playing, one whose output came back.
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        auto rows = barAndPatio();
        rows[0] = playing(rows[0], QStringLiteral("Morning Jazz · Café Lounge"));
        // The second player has a returned output along with a title and a volume, so the pictures
        // show a row waiting to be resumed next to one that plays.
        rows[1].output = HostDeviceOutput::returned;
        rows[1].nowPlayingTitle = QStringLiteral("Acoustic Garden");
        rows[1].volumePercent = 65;
        const QString code = languageCode(language);
        {
            // The braces close the wide window before the compact one is built, so that only one
            // is open at a time.
            Overview wide(multiHost(rows), language, QSize(1280, 720));
            QVERIFY(wide.list().showsTable());
            QVERIFY(!saveScreenshot(*wide.screen, u"host-overview-two-players-" + code).isNull());
        }
        {
            Overview compact(multiHost(rows), language, QSize(560, 820));
            QVERIFY(!compact.list().showsTable());
            // In the narrow window the frame swaps its exit button for an icon, so exactly one of
            // the two may be visible.
            QVERIFY(compact.screen->frame()->exitIconButton()->isVisible());
            QVERIFY(!compact.screen->frame()->exitButton()->isVisible());
            QVERIFY(!saveScreenshot(*compact.screen, u"host-overview-compact-" + code).isNull());
        }
    }
};

// The class with Q_OBJECT is defined in a .cpp, so the code moc generates for it has to be
// included here, after the definition.
QAVI_TEST_THEMED_MAIN(TestHostOverviewScreen)
#include "tst_host_overview_screen.moc"
