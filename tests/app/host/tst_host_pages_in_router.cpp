// The host's own pages as the program mounts them: the host's router, its guard and the root view
// that wires them (as the host window does), over a host whose answers the test scripts. What a
// page does with a navigation, a snapshot or a question that stays open over it only shows here.

#include "core/async/spawn.h"
#include "features/playback_host/presentation/screens/host_output_screen.h"
#include "features/playback_host/presentation/screens/host_overview_screen.h"
#include "features/playback_host/presentation/screens/host_settings_screen.h"
#include "host_window_rig.h"
#include "support/screenshots.h"
#include "support/test_main.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QTimer>

using namespace qavi;
using namespace qavi::test;

Q_DECLARE_METATYPE(qavi::AppLanguage)
Q_DECLARE_METATYPE(qavi::UsageMode)

namespace {

QString noticeOf(const HostRemoveDeviceScreen *screen)
{
    auto *box = screen ? qobject_cast<HostTintedBox *>(screen->statusNotice()) : nullptr;
    return box ? box->textLabel()->text() : QStringLiteral("(no notice)");
}

// An add flow on its page, from the location step to "Player ready".
void finishAddFlow(HostWindow &window, const QString &name)
{
    auto *setup = window.screen<HostSetupScreen>();
    QVERIFY(setup);
    QCOMPARE(stepOf(setup), QStringLiteral("location"));
    auto *location = qobject_cast<HostLocationStep *>(setup->panel());
    QVERIFY(location);
    Q_EMIT location->locationBox()->activated(1);
    window.settle();
    location->nameField()->setText(name);
    location->continueButton()->click();
    window.settle();
    QCOMPARE(stepOf(setup), QStringLiteral("output"));
    OutputSelectionFields *picker = nullptr;
    for (auto *shown : setup->findChildren<OutputSelectionFields *>()) {
        if (shown->isVisibleTo(setup))
            picker = shown;
    }
    QVERIFY(picker && picker->outputBox());
    Q_EMIT picker->outputBox()->activated(1);
    window.settle();
    setup->primaryButton()->click();
    window.settle();
    QCOMPARE(stepOf(setup), QStringLiteral("review"));
    setup->primaryButton()->click();
    window.settle();
    QCOMPARE(stepOf(setup), QStringLiteral("complete"));
    // The host lists the new player, as it does after a commit.
    QList<HostDeviceView> rows = window.port.snapshot().devices();
    rows << hostRow(u"dev-" + name, name, QStringLiteral("Lobby"));
    window.publish(multi(rows));
}

// The question "Exit and stop …?" while it is open, or null.
QDialog *openExitQuestion()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == u"HostExitConfirmation" && widget->isVisible())
            return qobject_cast<QDialog *>(widget);
    }
    return nullptr;
}

} // namespace

class TestHostPagesInRouter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Overview, "Add player", finish, and on "Player ready" each of its three buttons acts, as
    // often as a manager adds players in a row.
    void theFinishedPageOfAnAddedPlayerAlwaysActs_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("destination");
        QTest::newRow("add player") << "HostCompletionAdd" << kAddPlayer;
        QTest::newRow("open player list") << "HostCompletionOpen" << "/host";
        QTest::newRow("cancel setup") << "HostCancelSetup" << "/host";
    }
    void theFinishedPageOfAnAddedPlayerAlwaysActs()
    {
        QFETCH(QString, button);
        QFETCH(QString, destination);
        HostWindow window(multi({bar(), patio()}));
        window.port.authorization = account();
        window.port.outputs = outputs();
        auto *overview = window.page()->findChild<HostOverviewScreen *>();
        QVERIFY(overview);
        overview->addButton()->click();
        window.settle();
        QCOMPARE(window.location(), kAddPlayer);

        // Two players added one after the other from "Player ready".
        QPointer<HostSetupController> previous;
        for (const QString &name : {QStringLiteral("Kitchen"), QStringLiteral("Terrace")}) {
            finishAddFlow(window, name);
            if (QTest::currentTestFailed())
                return;
            auto *setup = window.screen<HostSetupScreen>();
            previous = setup->controller();
            setup->findChild<QPushButton *>(QStringLiteral("HostCompletionAdd"))->click();
            window.settle();
            QCOMPARE(window.location(), kAddPlayer);
            setup = window.screen<HostSetupScreen>();
            QVERIFY(setup);
            QCOMPARE(stepOf(setup), QStringLiteral("location"));
            QVERIFY(setup->controller() != previous.data());
            QVERIFY2(!setup->controller()->state().completion, "the new flow starts with nothing of the last one");
        }

        finishAddFlow(window, QStringLiteral("Cellar"));
        if (QTest::currentTestFailed())
            return;
        auto *setup = window.screen<HostSetupScreen>();
        auto *pressed = setup->findChild<QPushButton *>(button);
        QVERIFY(pressed && pressed->isVisible() && pressed->isEnabled());
        pressed->click();
        window.settle();
        QTRY_COMPARE(window.location(), destination);
        if (destination == kAddPlayer) {
            QCOMPARE(stepOf(window.screen<HostSetupScreen>()), QStringLiteral("location"));
        } else {
            QVERIFY(window.page()->findChild<HostOverviewScreen *>());
        }
    }

    // "Exit app" asks; while the question is open the page under it is replaced or rebuilt. The
    // program goes on and the question still answers.
    void theExitQuestionOutlivesThePageUnderIt_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("change");
        // Whether the frame that asked goes while the question is open.
        QTest::addColumn<bool>("frameGoes");
        // The removal page stays and confirms its removal; before, the guard replaced it.
        QTest::newRow("removal page, the player leaves the host") << removalOf(kBar) << "row leaves" << false;
        QTest::newRow("output page, the player leaves the host")
            << "/host/devices/dev-bar/output" << "row leaves" << true;
        QTest::newRow("removal page, the language changes") << removalOf(kBar) << "language" << true;
        QTest::newRow("settings page, the language changes") << "/host/settings" << "language" << true;
    }
    void theExitQuestionOutlivesThePageUnderIt()
    {
        QFETCH(QString, location);
        QFETCH(QString, change);
        QFETCH(bool, frameGoes);
        HostWindow window(multi({bar(), patio()}));
        window.port.outputs = outputs();
        window.go(location);
        QCOMPARE(window.location(), location);
        QPointer<HostFrame> frame = window.page()->findChild<HostFrame *>();
        QVERIFY(frame);

        bool openWhileChanged = false;
        bool openAfterwards = false;
        // Once the question is open, the host changes under it; then the manager answers.
        QTimer::singleShot(0, this, [&] {
            openWhileChanged = openExitQuestion() != nullptr;
            if (change == u"row leaves")
                window.port.publish(multi({patio()}));
            else
                await(window.host.process->localeController().setLanguage(AppLanguage::vi));
            QTimer::singleShot(0, this, [&] {
                // Whatever was replaced is gone by now.
                for (int i = 0; i < 10; ++i) {
                    QCoreApplication::processEvents();
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                }
                QDialog *question = openExitQuestion();
                openAfterwards = question != nullptr;
                if (question)
                    question->findChild<QPushButton *>(QStringLiteral("HostExitConfirm"))->click();
            });
        });
        frame->exitButton()->click();
        window.settle();
        QVERIFY(openWhileChanged);
        QCOMPARE(frame.isNull(), frameGoes);
        QVERIFY(openAfterwards);
        QCOMPARE(window.port.calls.count(QStringLiteral("requestExit")), 1);
        QVERIFY(!openExitQuestion());
    }

    // A removal that succeeds is confirmed on its page after the row has left the host, and
    // "Open player list" then leads where the list is.
    void aRemovalIsConfirmedAfterItsRowLeft_data()
    {
        QTest::addColumn<UsageMode>("mode");
        QTest::addColumn<QString>("listLocation");
        QTest::newRow("multi") << UsageMode::multi << "/host";
        // The only player is gone: the computer is set up again.
        QTest::newRow("single") << UsageMode::single << "/host/setup";
    }
    void aRemovalIsConfirmedAfterItsRowLeft()
    {
        QFETCH(UsageMode, mode);
        QFETCH(QString, listLocation);
        const bool isMulti = mode == UsageMode::multi;
        HostWindow window(isMulti ? multi({bar(), patio()}) : single({bar()}, kBar));
        window.go(removalOf(kBar));
        QCOMPARE(window.location(), removalOf(kBar));
        auto *page = window.screen<HostRemoveDeviceScreen>();
        QVERIFY(page);
        signIn(window, *page);
        QCOMPARE(page->step(), HostRemoveDeviceScreen::Step::review);
        page->removeButton()->click();
        window.settle();
        QCOMPARE(page->step(), HostRemoveDeviceScreen::Step::removed);

        // The host drops the row, as it does once the player is removed.
        window.publish(isMulti ? multi({patio()}) : single({}, std::nullopt));
        QCOMPARE(window.location(), removalOf(kBar));
        QCOMPARE(window.screen<HostRemoveDeviceScreen>(), page);
        QCOMPARE(page->titleText(), QStringLiteral("Remove Bar"));
        QCOMPARE(noticeOf(page), QStringLiteral("This player was revoked and removed from this computer."));
        QVERIFY(page->openListButton() && page->openListButton()->isVisible());
        page->openListButton()->click();
        window.settle();
        QCOMPARE(window.location(), listLocation);
    }

    void theRemovalOfAnUnknownPlayerSaysSo_data()
    {
        QTest::addColumn<UsageMode>("mode");
        QTest::addColumn<QString>("listLocation");
        QTest::newRow("multi") << UsageMode::multi << "/host";
        QTest::newRow("single") << UsageMode::single << "/host/devices/dev-bar/channels";
    }
    void theRemovalOfAnUnknownPlayerSaysSo()
    {
        QFETCH(UsageMode, mode);
        QFETCH(QString, listLocation);
        // Bar is still starting, so its channels page waits rather than opening its screens.
        HostDeviceView starting = bar();
        starting.runtime = DeviceRuntimeStartingView{};
        HostWindow window(mode == UsageMode::multi ? multi({starting}) : single({starting}, kBar));
        window.go(removalOf(QStringLiteral("dev-gone")));
        QCOMPARE(window.location(), removalOf(QStringLiteral("dev-gone")));
        auto *page = window.screen<HostRemoveDeviceScreen>();
        QVERIFY(page);
        QCOMPARE(noticeOf(page), QStringLiteral("This player is no longer on this computer."));
        QVERIFY(!page->credentials());
        page->openListButton()->click();
        window.settle();
        QCOMPARE(window.location(), listLocation);
    }

    // The removal's sign-in sends nothing without both texts, and one sign-in at a time.
    void theRemovalSignInSendsOnlyWhatItCan_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("presses");
        QTest::addColumn<int>("signIns");
        QTest::newRow("nothing typed") << "" << "" << 1 << 0;
        QTest::newRow("blank e-mail") << "   " << "secret" << 1 << 0;
        QTest::newRow("no password") << "staff@example.com" << "" << 1 << 0;
        QTest::newRow("pressed twice") << "staff@example.com" << "secret" << 2 << 1;
    }
    void theRemovalSignInSendsOnlyWhatItCan()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(int, presses);
        QFETCH(int, signIns);
        HostWindow window(multi({bar(), patio()}));
        window.go(removalOf(kBar));
        auto *page = window.screen<HostRemoveDeviceScreen>();
        QVERIFY(page);
        window.port.authenticateAnswer = failureOfKind(HostPresentationFailureKind::networkUnavailable);
        // A sign-in on its way stays on its way until the test lets it answer.
        window.port.holdAuthentications = std::make_unique<Promise<void>>();
        page->credentials()->emailField()->setText(email);
        page->credentials()->passwordField()->setText(password);
        for (int i = 0; i < presses; ++i) {
            page->credentials()->continueButton()->click();
            window.settle();
        }
        QCOMPARE(window.port.calls.count(u"authenticate staff@example.com"), signIns);
        window.port.holdAuthentications->setValue();
        window.settle();
        QCOMPARE(page->step(), HostRemoveDeviceScreen::Step::authenticate);
        // A failed sign-in says so once, and the form can be sent again.
        if (signIns) {
            QVERIFY(page->failureMessage());
            page->credentials()->continueButton()->click();
            window.settle();
            QCOMPARE(window.port.calls.count(u"authenticate staff@example.com"), signIns + 1);
        } else {
            QVERIFY(!page->failureMessage());
        }
    }

    // A snapshot (any player's title, volume or status) rebuilds the page where the user is: the
    // view stays scrolled where it was, for a short page in a small window as for a long page in a
    // wide one (the zone quotas lengthen the computer settings), wherever the keyboard focus was
    // left in the page (tabbed or clicked to before the user scrolled away from it).
    void aSnapshotKeepsThePageWhereItWasScrolled_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QSize>("windowSize");
        QTest::addColumn<bool>("bothPlayers");
        QTest::addColumn<int>("quotas");
        // Where the keys are: "none", "Back" or "first control" (see tabIntoPage()).
        QTest::addColumn<QString>("focus");
        const QString settings = QStringLiteral("/host/settings");
        const QString output = QStringLiteral("/host/devices/dev-bar/output");
        const QString removal = removalOf(kBar);
        const QSize small(420, 300);
        QTest::newRow("computer settings, 420x300") << settings << small << true << 0 << "none";
        QTest::newRow("output page, 420x300") << output << small << true << 0 << "none";
        QTest::newRow("removal page, a failed removal, 420x300") << removal << small << true << 0 << "none";
        QTest::newRow("computer settings, 1000x480, one player, six quotas")
            << settings << QSize(1000, 480) << false << 6 << "none";
        QTest::newRow("computer settings, 420x300, focus on Back") << settings << small << true << 0 << "Back";
        QTest::newRow("output page, 420x300, focus on Back") << output << small << true << 0 << "Back";
        QTest::newRow("removal page, a failed removal, 420x300, focus on Back")
            << removal << small << true << 0 << "Back";
        QTest::newRow("output page, 1000x360, focus on Back") << output << QSize(1000, 360) << true << 0 << "Back";
        QTest::newRow("computer settings, 420x300, six quotas, focus on the first control")
            << settings << small << true << 6 << "first control";
        QTest::newRow("computer settings, 1000x480, one player, six quotas, focus on the first control")
            << settings << QSize(1000, 480) << false << 6 << "first control";
        QTest::newRow("computer settings, 1100x480, focus on the first control")
            << settings << QSize(1100, 480) << true << 0 << "first control";
        QTest::newRow("computer settings, 1280x600, twelve quotas, focus on the first control")
            << settings << QSize(1280, 600) << true << 12 << "first control";
    }
    void aSnapshotKeepsThePageWhereItWasScrolled()
    {
        QFETCH(QString, location);
        QFETCH(QSize, windowSize);
        QFETCH(bool, bothPlayers);
        QFETCH(int, quotas);
        QFETCH(QString, focus);
        const auto snapshot = [&](const QString &patioTitle) {
            QList<HostDeviceView> rows{patio(true, patioTitle)};
            if (bothPlayers)
                rows.prepend(bar());
            return HostPresentationSnapshot(HostSurfaceRunning{}, QStringLiteral("FRONT-DESK-PC"),
                                            QStringLiteral("Saigon Coffee Co."), UsageMode::multi, rows,
                                            zoneQuotas(quotas));
        };
        HostWindow window(snapshot(QStringLiteral("Morning Jazz · Café Lounge")), AppLanguage::en, windowSize);
        window.port.outputs = outputs();
        window.go(location);
        QWidget *page = window.page();
        if (auto *removal = qobject_cast<HostRemoveDeviceScreen *>(page)) {
            // The review, with the failure of a removal the service refused under it.
            signIn(window, *removal);
            window.port.removalAnswer = failureOfKind(HostPresentationFailureKind::unknown);
            removal->removeButton()->click();
            window.settle();
            QCOMPARE(removal->step(), HostRemoveDeviceScreen::Step::review);
            QVERIFY(removal->failureMessage());
        }
        QScrollArea *scroll = pageScroll(page);
        QVERIFY(scroll);
        const bool keysInPage = focus != u"none";
        if (keysInPage) {
            tabIntoPage(*window.view, *scroll->widget(), focus);
            if (QTest::currentTestFailed())
                return;
        }
        QScrollBar *bar = scroll->verticalScrollBar();
        QVERIFY2(bar->maximum() > 0, "the page is taller than the window");
        // The user scrolls to the bottom.
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        const int bottom = bar->value();
        const int maximum = bar->maximum();
        QCOMPARE(bottom, maximum);

        const QString focused = keysInPage ? nameOfControl(QApplication::focusWidget()) : QString();

        // Only a title changes, once and then again.
        for (const QString &title : {QStringLiteral("Evening Bossa · Rooftop"), QStringLiteral("Late Lounge")}) {
            window.publish(snapshot(title));
            QCOMPARE(window.page(), page);
            scroll = pageScroll(page);
            QVERIFY(scroll);
            QCOMPARE(scroll->verticalScrollBar()->maximum(), maximum);
            QCOMPARE(scroll->verticalScrollBar()->value(), bottom);
            // The keys are on the rebuilt control that stands for theirs.
            if (keysInPage) {
                QVERIFY(scroll->widget()->isAncestorOf(QApplication::focusWidget()));
                QCOMPARE(nameOfControl(QApplication::focusWidget()), focused);
            }
        }
    }

    // Where the user scrolls while a rebuilt page still settles is where it stays: the view no longer
    // follows the growing body back to where it was.
    void aScrollDuringARebuildWins()
    {
        HostWindow window(multi({bar(), patio()}), AppLanguage::en, QSize(420, 300));
        window.port.outputs = outputs();
        window.go(QStringLiteral("/host/devices/dev-bar/output"));
        QScrollArea *scroll = pageScroll(window.page());
        QVERIFY(scroll);
        QScrollBar *bar = scroll->verticalScrollBar();
        QVERIFY2(bar->maximum() > 0, "the page is taller than the window");
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        const int bottom = bar->value();

        // The page is rebuilt at once; its new body takes a pass of the event loop to reach its size.
        window.port.publish(multi({::bar(), patio(true, QStringLiteral("Evening Bossa · Rooftop"))}));
        QVERIFY2(bar->value() < bottom, "the rebuilt body is still growing");
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
        const int chosen = bar->value();
        window.settle();
        QCOMPARE(bar->maximum(), bottom);
        QCOMPARE(bar->value(), chosen);
    }

    // The keys still bring the control they move to into view.
    void theKeysBringTheirControlIntoView()
    {
        HostWindow window(multi({bar(), patio()}), AppLanguage::en, QSize(420, 300));
        window.port.outputs = outputs();
        window.go(QStringLiteral("/host/settings"));
        QScrollArea *scroll = pageScroll(window.page());
        QVERIFY(scroll);
        const auto inView = [scroll](const QWidget *control) {
            const QRect box(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
            return scroll->viewport()->rect().contains(box);
        };
        tabIntoPage(*window.view, *scroll->widget(), QStringLiteral("first control"));
        if (QTest::currentTestFailed())
            return;
        scroll->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
        QWidget *from = QApplication::focusWidget();
        QVERIFY(from);
        QVERIFY2(!inView(from), "the focused control is out of view");
        QTest::keyClick(from, Qt::Key_Tab);
        QWidget *to = QApplication::focusWidget();
        QVERIFY(to && to != from && scroll->widget()->isAncestorOf(to));
        QVERIFY(inView(to));
    }

    // An open drop-down stays open through a snapshot; the page catches up once it closes.
    void aSnapshotLeavesAnOpenDropDownOpen()
    {
        HostWindow window(multi({bar(), patio()}));
        window.port.outputs = outputs();
        window.go(QStringLiteral("/host/devices/dev-bar/output"));
        auto *page = window.screen<HostOutputScreen>();
        QVERIFY(page && page->picker());
        QPointer<QComboBox> box = page->picker()->outputBox();
        box->showPopup();
        QVERIFY(QApplication::activePopupWidget());

        window.publish(multi({bar(), patio(true, QStringLiteral("Evening Bossa · Rooftop"))}));
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QVERIFY(QApplication::activePopupWidget());
        QCOMPARE(page->picker()->outputBox(), box.data());

        box->hidePopup();
        window.settle();
        QVERIFY(!QApplication::activePopupWidget());
        QVERIFY(page->picker());
        QVERIFY(page->picker()->outputBox() != box.data());
    }

    // While a player or the host gets ready, its pages wait on the start-up continuation.
    void theMountsWaitOnTheStartUpContinuation_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("starting");
        QTest::newRow("a starting player's page") << "/host/devices/dev-bar/library" << true;
        QTest::newRow("the host before its usage mode is known") << "/host" << false;
    }
    void theMountsWaitOnTheStartUpContinuation()
    {
        QFETCH(QString, location);
        QFETCH(bool, starting);
        HostDeviceView row = bar();
        row.runtime = DeviceRuntimeStartingView{};
        HostWindow window(starting ? multi({row}) : hostSnapshot(HostSurfaceRunning{}, std::nullopt, {}));
        window.go(location);
        QCOMPARE(window.location(), location);
        auto *waiting = window.page()->findChild<HostStartupContinuation *>();
        QVERIFY(waiting);
        QVERIFY(waiting->isVisible());
        QVERIFY(!window.page()->findChild<QProgressBar *>());
    }

    // On a narrow window the setup column keeps off the window's edges and a long branch and zone
    // is cut with an ellipsis in the closed drop-down.
    void aNarrowSetupKeepsItsMargins()
    {
        HostWindow window(multi({bar()}), AppLanguage::en, QSize(420, 760));
        window.port.authorization = account();
        window.go(kAddPlayer);
        auto *setup = window.screen<HostSetupScreen>();
        QVERIFY(setup);
        auto *location = qobject_cast<HostLocationStep *>(setup->panel());
        QVERIFY(location);
        Q_EMIT location->locationBox()->activated(0);
        window.settle();
        const QRect windowRect = window.view->rect();
        const QList<QWidget *> parts{setup->titleLabel(), location->locationBox(), location->nameField()};
        for (QWidget *part : parts) {
            const QRect box(part->mapTo(window.view.get(), QPoint(0, 0)), part->size());
            QVERIFY2(box.left() >= windowRect.left() + 16, qPrintable(part->objectName()));
            QVERIFY2(box.right() <= windowRect.right() - 16, qPrintable(part->objectName()));
        }
        QComboBox *box = location->locationBox();
        const QString full = box->currentText();
        QCOMPARE(full, QStringLiteral("Saigon Riverside Flagship, District 1 · Rooftop Garden Terrace and Cocktail Lounge"));
        // What the closed drop-down shows.
        const QString shown = box->property("shownText").toString();
        QVERIFY2(shown.endsWith(u'…'), qPrintable(shown));
        QVERIFY(full.startsWith(shown.chopped(1)));
    }

    // Output and removal pages whose content fits show no scroll bar.
    void aPageThatFitsShowsNoScrollBar_data()
    {
        QTest::addColumn<QString>("location");
        QTest::newRow("output page") << "/host/devices/dev-bar/output";
        QTest::newRow("removal page") << removalOf(kBar);
    }
    void aPageThatFitsShowsNoScrollBar()
    {
        QFETCH(QString, location);
        HostWindow window(multi({bar(), patio()}), AppLanguage::en, QSize(1280, 900));
        window.port.outputs = outputs();
        window.go(location);
        QScrollArea *scroll = pageScroll(window.page());
        QVERIFY(scroll);
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        QVERIFY(!scroll->verticalScrollBar()->isVisible());
        QVERIFY(!scroll->horizontalScrollBar()->isVisible());
        // Nor once the page was rebuilt with a shorter content than before.
        if (auto *removal = qobject_cast<HostRemoveDeviceScreen *>(window.page())) {
            signIn(window, *removal);
            removal->removeButton()->click();
            window.settle();
            QCOMPARE(removal->step(), HostRemoveDeviceScreen::Step::removed);
        }
        window.publish(multi({bar(), patio(false)}));
        scroll = pageScroll(window.page());
        QVERIFY(scroll);
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        QVERIFY(!scroll->verticalScrollBar()->isVisible());
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }
    // The pages this file is about, as the host window shows them.
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        const QString code = language == AppLanguage::vi ? QStringLiteral("vi") : QStringLiteral("en");
        {
            HostWindow window(multi({bar(), patio()}), language);
            window.go(removalOf(kBar));
            auto *page = window.screen<HostRemoveDeviceScreen>();
            QVERIFY(page);
            signIn(window, *page);
            page->removeButton()->click();
            window.settle();
            window.publish(multi({patio()}));
            QVERIFY(!saveScreenshot(*window.view, u"host-router-removal-confirmed-" + code).isNull());
            window.go(removalOf(QStringLiteral("dev-gone")));
            QVERIFY(!saveScreenshot(*window.view, u"host-router-removal-unknown-player-" + code).isNull());
            window.port.outputs = outputs();
            window.go(QStringLiteral("/host/devices/dev-patio/output"));
            QVERIFY(!saveScreenshot(*window.view, u"host-router-output-fits-" + code).isNull());
        }
        {
            HostWindow window(multi({bar(), patio()}), language, QSize(1100, 480));
            window.port.outputs = outputs();
            window.go(QStringLiteral("/host/settings"));
            QScrollArea *scroll = pageScroll(window.page());
            QVERIFY(scroll);
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            window.publish(multi({bar(), patio(true, QStringLiteral("Evening Bossa · Rooftop"))}));
            QVERIFY(!saveScreenshot(*window.view, u"host-router-settings-kept-at-bottom-" + code).isNull());
        }
        {
            HostWindow window(multi({bar()}), language, QSize(420, 760));
            window.port.authorization = account();
            window.go(kAddPlayer);
            auto *setup = window.screen<HostSetupScreen>();
            QVERIFY(setup);
            Q_EMIT qobject_cast<HostLocationStep *>(setup->panel())->locationBox()->activated(0);
            window.settle();
            QVERIFY(!saveScreenshot(*window.view, u"host-router-setup-narrow-" + code).isNull());
        }
        {
            HostDeviceView row = bar();
            row.runtime = DeviceRuntimeStartingView{};
            HostWindow window(multi({row}), language);
            window.go(QStringLiteral("/host/devices/dev-bar/library"));
            QVERIFY(!saveScreenshot(*window.view, u"host-router-player-starting-" + code).isNull());
        }
    }
};

QAVI_TEST_THEMED_MAIN(TestHostPagesInRouter)
#include "tst_host_pages_in_router.moc"
