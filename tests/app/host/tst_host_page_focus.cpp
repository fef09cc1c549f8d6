// Where the keys are when a snapshot (a player's next track, a player leaving) or a new language
// rebuilds a host page, in the host window as the program builds it: a keyboard user types on and
// presses on the control they were on.

#include "features/playback_host/presentation/screens/host_overview_screen.h"
#include "features/playback_host/presentation/screens/host_settings_screen.h"
#include "features/playback_host/presentation/widgets/host_device_list.h"
#include "host_window_rig.h"
#include "support/test_main.h"

#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>

using namespace qavi;
using namespace qavi::test;

class TestHostPageFocus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A snapshot (a player's next track) rebuilds the page under the keys: they stay on the control
    // they were on, or on the rebuilt one standing for it. What is typed before and after it ends up
    // whole in the field, and Space pressed after it presses the button it was meant for.
    void aSnapshotLeavesTheKeysWhereTheyWere_data()
    {
        QTest::addColumn<QString>("location");
        // The control the keys are on (see tabIntoPage()).
        QTest::addColumn<QString>("control");
        // What is typed into a field before the snapshot, how many times Left (with Shift: selecting)
        // is pressed after it, what is typed after the snapshot, and the field's text in the end.
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("left");
        QTest::addColumn<bool>("selecting");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("whole");
        // The snapshot also says a setup did not finish: the one change of a snapshot a setup step
        // shows, and so what redraws it.
        QTest::addColumn<bool>("setupUnfinished");
        const QString settings = QStringLiteral("/host/settings");
        const QString output = QStringLiteral("/host/devices/dev-bar/output");
        const QString changeMode = QStringLiteral("/host/setup?purpose=mode");
        const QString removal = removalOf(kBar);
        const QString email = QStringLiteral("staff@example.com");
        const auto button = [](const char *row, const QString &location, const char *control, bool setup = false) {
            QTest::newRow(row) << location << control << "" << 0 << false << "" << "" << setup;
        };
        button("player list, a player's play button", QStringLiteral("/host"), "HostTransport");
        button("computer settings, Change setup", settings, "HostChangeSetup");
        button("computer settings, Back", settings, "HostPageBack");
        button("output page, Cancel", output, "HostOutputCancel");
        QTest::newRow("removal sign-in, e-mail")
            << removal << "HostEmailField" << "staff@" << 0 << false << "example.com" << email << false;
        QTest::newRow("removal sign-in, e-mail, the cursor moved back")
            << removal << "HostEmailField" << "stafexample.com" << 11 << false << "f@" << email << false;
        QTest::newRow("removal sign-in, e-mail, a part selected")
            << removal << "HostEmailField" << "staff@exampel" << 2 << true << "le.com" << email << false;
        QTest::newRow("removal sign-in, password")
            << removal << "HostPasswordField" << "sec" << 0 << false << "ret" << "secret" << false;
        button("removal sign-in, Continue", removal, "HostCredentialsContinue");
        QTest::newRow("adding a player, player name")
            << kAddPlayer << "HostDeviceNameField" << "Kitch" << 0 << false << "en" << "Kitchen" << true;
        button("adding a player, Back", kAddPlayer, "HostSetupBack", true);
        QTest::newRow("changing the setup, e-mail")
            << changeMode << "HostEmailField" << "staff@" << 0 << false << "example.com" << email << true;
        button("changing the setup, Multiple players", changeMode, "HostModeMulti", true);
    }
    void aSnapshotLeavesTheKeysWhereTheyWere()
    {
        QFETCH(QString, location);
        QFETCH(QString, control);
        QFETCH(QString, before);
        QFETCH(int, left);
        QFETCH(bool, selecting);
        QFETCH(QString, after);
        QFETCH(QString, whole);
        QFETCH(bool, setupUnfinished);
        // These players' scopes are only pretended, and a player's own page needs a real one: away
        // from the list (whose play buttons need running players) they are still starting, so a
        // button leading to one of their pages opens the start-up continuation.
        const auto players = [&](const QString &patioTitle) {
            QList<HostDeviceView> rows{bar(), patio(true, patioTitle)};
            if (location != u"/host") {
                for (HostDeviceView &row : rows)
                    row.runtime = DeviceRuntimeStartingView{};
            }
            return rows;
        };
        HostWindow window(multi(players(QStringLiteral("Morning Jazz · Café Lounge"))));
        window.port.outputs = outputs();
        window.port.authorization = account();
        window.go(location);
        QCOMPARE(window.location(), location);
        if (control == u"HostModeMulti") {
            // The mode step of a change of setup, past its sign-in.
            auto *setup = window.screen<HostSetupScreen>();
            QVERIFY(setup);
            window.port.authenticateAnswer = account();
            auto *signIn = qobject_cast<HostCredentialsStep *>(setup->panel());
            QVERIFY(signIn);
            signIn->emailField()->setText(QStringLiteral("staff@example.com"));
            signIn->passwordField()->setText(QStringLiteral("secret"));
            signIn->continueButton()->click();
            window.settle();
            QCOMPARE(stepOf(setup), QStringLiteral("mode"));
        }
        QWidget *page = window.page();
        tabIntoPage(*window.view, *page, control);
        if (QTest::currentTestFailed())
            return;
        const bool field = qobject_cast<QLineEdit *>(QApplication::focusWidget()) != nullptr;
        if (field) {
            QTest::keyClicks(QApplication::focusWidget(), before);
            for (int i = 0; i < left; ++i)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left,
                                selecting ? Qt::ShiftModifier : Qt::NoModifier);
        }

        const QList<HostDeviceView> rows = players(QStringLiteral("Evening Bossa · Rooftop"));
        const HostPresentationSnapshot next =
            setupUnfinished ? hostSnapshot(HostSurfaceRecoveryRequired{HostRecoveryReason::routing}, UsageMode::multi, rows)
                            : multi(rows);
        window.publish(next);
        QCOMPARE(window.page(), page);
        QWidget *standIn = shownControl(page, control);
        QVERIFY(standIn);
        QCOMPARE(nameOfControl(QApplication::focusWidget()), control);
        QCOMPARE(QApplication::focusWidget(), standIn);
        if (field) {
            QTest::keyClicks(QApplication::focusWidget(), after);
            QCOMPARE(qobject_cast<QLineEdit *>(standIn)->text(), whole);
            QCOMPARE(QApplication::focusWidget(), standIn);
            return;
        }
        QSignalSpy pressed(qobject_cast<QAbstractButton *>(standIn), &QAbstractButton::clicked);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(pressed.count(), 1);
        window.settle();
    }

    // A snapshot redraws the player list under the keys on a player's Play: they stay on that
    // player's Play wherever its row now is, so Space plays that player. When that player's Play is
    // gone or cannot play (its row went, or its output was lost), they go to the page's first
    // control in view, the search field: never to the Play of the player now in its place, nor to
    // the frame's "Computer settings". On the way they visit no other control (Qt would announce
    // it to a screen reader, and a scroll area would scroll to it).
    void theListKeepsTheKeysOnTheirPlayer_data()
    {
        // The player whose Play the keys are on, of Bar and Patio in that order.
        QTest::addColumn<QString>("keysOn");
        // The players of the next snapshot in order; "!" before one: its output was lost.
        QTest::addColumn<QStringList>("next");
        // The player whose Play has the keys then; empty: the first control in view.
        QTest::addColumn<QString>("kept");
        const QString kitchen = QStringLiteral("dev-kitchen");
        QTest::newRow("the second player's output is lost")
            << kPatio << QStringList{kBar, u'!' + kPatio} << QString();
        QTest::newRow("the first player's output is lost")
            << kBar << QStringList{u'!' + kBar, kPatio} << QString();
        QTest::newRow("the player above is removed") << kPatio << QStringList{kPatio} << kPatio;
        QTest::newRow("a player is added above") << kBar << QStringList{kitchen, kBar, kPatio} << kBar;
        QTest::newRow("its own player is removed") << kBar << QStringList{kPatio} << QString();
        QTest::newRow("the next track, the same players") << kBar << QStringList{kBar, kPatio} << kBar;
    }
    void theListKeepsTheKeysOnTheirPlayer()
    {
        QFETCH(QString, keysOn);
        QFETCH(QStringList, next);
        QFETCH(QString, kept);
        const auto players = [](const QStringList &ids) {
            QList<HostDeviceView> rows;
            for (const QString &entry : ids) {
                const bool lost = entry.startsWith(u'!');
                const QString id = lost ? entry.mid(1) : entry;
                HostDeviceView row = id == kBar     ? bar()
                                     : id == kPatio ? patio(false)
                                                    : hostRow(id, QStringLiteral("Kitchen"), QStringLiteral("Back"));
                if (lost)
                    row.output = HostDeviceOutput::missing;
                rows << row;
            }
            return rows;
        };
        HostWindow window(multi(players({kBar, kPatio})));
        window.go(QStringLiteral("/host"));
        QWidget *route = window.page();
        auto *page = route ? route->findChild<HostOverviewScreen *>() : nullptr;
        QVERIFY(page && page->deviceList());
        HostDeviceActions *before = page->deviceList()->actionsOf(keysOn);
        QVERIFY(before && before->transportButton()->isEnabled());
        tabTo(*window.view, *before->transportButton());
        if (QTest::currentTestFailed())
            return;

        QStringList visited;
        const QMetaObject::Connection watch =
            connect(qApp, &QApplication::focusChanged, this, [&visited](QWidget *, QWidget *now) {
                if (now)
                    visited << nameOfControl(now);
            });
        window.publish(multi(players(next)));
        disconnect(watch);
        QCOMPARE(window.page(), route);
        QCOMPARE(visited, QStringList{nameOfControl(QApplication::focusWidget())});
        if (kept.isEmpty()) {
            QCOMPARE(nameOfControl(QApplication::focusWidget()), QStringLiteral("HostSearchField"));
            QCOMPARE(QApplication::focusWidget(), page->searchField());
            return;
        }
        HostDeviceActions *after = page->deviceList()->actionsOf(kept);
        QVERIFY(after);
        QCOMPARE(nameOfControl(QApplication::focusWidget()), QStringLiteral("HostTransport"));
        QCOMPARE(QApplication::focusWidget(), after->transportButton());
        window.port.calls.clear();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        window.settle();
        QCOMPARE(window.port.calls, QStringList{u"togglePlayback " + kept});
    }

    // Space on a language of the computer settings draws the page and its frame again in that
    // language; the keys stay on that language's button (the page's second control).
    void aNewLanguageLeavesTheKeysOnItsButton()
    {
        HostWindow window(multi({bar(), patio()}), AppLanguage::vi);
        window.go(QStringLiteral("/host/settings"));
        auto *page = window.screen<HostSettingsScreen>();
        QVERIFY(page);
        const QString english = QStringLiteral("English");
        tabIntoPage(*window.view, *page, english);
        if (QTest::currentTestFailed())
            return;
        QPointer<HostFrame> frame = page->frame();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTRY_COMPARE(window.host.process->localeController().language(), AppLanguage::en);
        window.settle();
        QVERIFY2(!frame, "the frame was drawn again");
        QCOMPARE(nameOfControl(QApplication::focusWidget()), english);
        QVERIFY(page->isAncestorOf(QApplication::focusWidget()));
    }

    // When the control the keys were on can no longer take them (here "Change setup", once the host
    // has no player left to change), they go to the first control in view, not to one the user
    // scrolled away from.
    void whenTheirControlIsGoneTheKeysGoToTheFirstControlInView()
    {
        HostWindow window(multi({bar(), patio()}), AppLanguage::en, QSize(420, 300));
        // The outputs could not be read: "Try again" shows below "Change setup".
        window.port.listFailure = failureOfKind(HostPresentationFailureKind::unknown);
        window.go(QStringLiteral("/host/settings"));
        auto *page = window.screen<HostSettingsScreen>();
        QVERIFY(page && page->outputsRetryButton());
        QScrollArea *scroll = pageScroll(page);
        QVERIFY(scroll);
        tabIntoPage(*window.view, *scroll->widget(), QStringLiteral("HostChangeSetup"));
        if (QTest::currentTestFailed())
            return;
        const auto inView = [scroll](const QWidget *control) {
            const QRect box(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
            return scroll->viewport()->rect().contains(box);
        };
        // The user scrolls on until "Change setup" is at the top of the view.
        QScrollBar *bar = scroll->verticalScrollBar();
        bar->setValue(page->changeSetupButton()->mapTo(scroll->widget(), QPoint(0, 0)).y() - 8);
        QVERIFY(inView(page->changeSetupButton()));
        QVERIFY(inView(page->outputsRetryButton()));
        QWidget *first = nextByTab(shownControl(page, QStringLiteral("HostPageBack")));
        QVERIFY(first && first != page->changeSetupButton());
        QVERIFY2(!inView(first), "the first control of the page is out of view");
        const int scrolledTo = bar->value();

        // The last players leave the host.
        window.publish(multi({}));
        QVERIFY(!page->changeSetupButton()->isEnabled());
        QCOMPARE(bar->value(), scrolledTo);
        QCOMPARE(QApplication::focusWidget(), page->outputsRetryButton());
    }
};

QAVI_TEST_THEMED_MAIN(TestHostPageFocus)
#include "tst_host_page_focus.moc"
