// The host's own pages as the program mounts them: the host's router, its guard and the root view
// that wires them (as the host window does), over a host whose answers the test scripts. What a
// page does with a navigation, a snapshot or a question that stays open over it only shows here.

#include "app/host/host_root_view.h"
#include "core/async/spawn.h"
#include "core/i18n/locale_controller.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "features/playback_host/presentation/host_setup_controller.h"
#include "features/playback_host/presentation/screens/host_output_screen.h"
#include "features/playback_host/presentation/screens/host_overview_screen.h"
#include "features/playback_host/presentation/screens/host_remove_device_screen.h"
#include "features/playback_host/presentation/screens/host_settings_screen.h"
#include "features/playback_host/presentation/screens/host_setup_screen.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"
#include "runtime_scope_rig.h"
#include "support/screenshots.h"
#include "support/test_main.h"

#include "../../features/playback_host/host_snapshot_fixtures.h"
#include "../../features/playback_host/presentation/host_setup_controller_port.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace qavi;
using namespace qavi::test;

Q_DECLARE_METATYPE(qavi::AppLanguage)
Q_DECLARE_METATYPE(qavi::UsageMode)

namespace {

const QString kBar = QStringLiteral("dev-bar");
const QString kPatio = QStringLiteral("dev-patio");
const QString kAddPlayer = QStringLiteral("/host/setup?purpose=add");

QString removalOf(const QString &deviceId)
{
    return u"/host/devices/" + deviceId + u"/remove";
}

HostDeviceView bar()
{
    return hostRow(kBar, QStringLiteral("Bar"), QStringLiteral("Lounge"), QStringLiteral("Bar speakers"));
}

HostDeviceView patio(bool isPlaying = true, QString title = QStringLiteral("Morning Jazz · Café Lounge"))
{
    HostDeviceView row = hostRow(kPatio, QStringLiteral("Patio"), QStringLiteral("Garden"),
                                 QStringLiteral("Patio amplifier"));
    return isPlaying ? playing(row, std::move(title)) : row;
}

HostPresentationSnapshot multi(QList<HostDeviceView> rows)
{
    return hostSnapshot(HostSurfaceRunning{}, UsageMode::multi, std::move(rows));
}

// In one-player mode "/host" opens the selected player's own screens; its players are still
// starting here, so those pages wait on the start-up continuation.
HostPresentationSnapshot single(QList<HostDeviceView> rows, std::optional<QString> selected)
{
    for (HostDeviceView &row : rows)
        row.runtime = DeviceRuntimeStartingView{};
    return hostSnapshot(HostSurfaceRunning{}, UsageMode::single, std::move(rows), std::move(selected));
}

HostAuthorization account()
{
    HostAuthorization authorization;
    authorization.authorizationId = QStringLiteral("account-1");
    authorization.customerName = QStringLiteral("Saigon Coffee Co.");
    authorization.locations = {
        HostLocationOption{QStringLiteral("zone-1"), QStringLiteral("branch-1"),
                           QStringLiteral("Saigon Riverside Flagship, District 1"), QStringLiteral("zone-1"),
                           QStringLiteral("Rooftop Garden Terrace and Cocktail Lounge"), 2, 6, std::nullopt},
        HostLocationOption{QStringLiteral("zone-2"), QStringLiteral("branch-1"), QStringLiteral("District 1"),
                           QStringLiteral("zone-2"), QStringLiteral("Lobby"), 1, 4, std::nullopt},
    };
    return authorization;
}

// `count` zones of the customer, each with its registered and allowed players.
QList<HostZoneQuota> zoneQuotas(int count)
{
    QList<HostZoneQuota> quotas;
    for (int i = 1; i <= count; ++i)
        quotas << HostZoneQuota{u"Zone " + QString::number(i), QStringLiteral("District 1"), 1 + i % 3, 4};
    return quotas;
}

QList<HostAudioEndpoint> outputs()
{
    HostAudioEndpoint taken;
    taken.selectionToken = QStringLiteral("output-selection-1");
    taken.label = QStringLiteral("Bar speakers");
    taken.ownerDeviceId = kBar;
    taken.ownerDeviceName = QStringLiteral("Bar");
    HostAudioEndpoint free;
    free.selectionToken = QStringLiteral("output-selection-2");
    free.label = QStringLiteral("USB Audio Speakers");
    free.detail = QStringLiteral("USB");
    HostAudioEndpoint hdmi;
    hdmi.selectionToken = QStringLiteral("output-selection-3");
    hdmi.label = QStringLiteral("HDMI Audio");
    return {taken, free, hdmi};
}

QString stepOf(const HostSetupScreen *screen)
{
    return screen && screen->controller() ? hostSetupStepName(screen->controller()->state().step)
                                          : QStringLiteral("(no flow)");
}

QString noticeOf(const HostRemoveDeviceScreen *screen)
{
    auto *box = screen ? qobject_cast<HostTintedBox *>(screen->statusNotice()) : nullptr;
    return box ? box->textLabel()->text() : QStringLiteral("(no notice)");
}

// The host window's content over the scripted host: the process scope of a host, the port and
// the root view with its router.
struct HostWindow {
    explicit HostWindow(HostPresentationSnapshot first, AppLanguage language = AppLanguage::en,
                        QSize size = QSize(1100, 800))
        : port(*host.time, std::move(first))
    {
        await(host.process->localeController().setLanguage(language));
        view = std::make_unique<HostRootView>(*host.process, port);
        view->resize(size);
        view->show();
        settle();
    }
    ~HostWindow()
    {
        view.reset();
        settle();
    }

    // Lets replaced parts go and pending work run.
    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
    AppRouter &router() const { return view->router(); }
    QString location() const { return view->router().location(); }
    QWidget *page() const { return view->routerView().currentPage(); }
    template<typename Screen>
    Screen *screen() const
    {
        return qobject_cast<Screen *>(page());
    }
    void go(const QString &location)
    {
        view->router().go(location);
        settle();
    }
    void publish(const HostPresentationSnapshot &next)
    {
        port.publish(next);
        settle();
    }
    AppLocalizations l10n() const { return host.process->localeController().localizations(); }

    RuntimeHost host;
    ScriptedHostPort port;
    std::unique_ptr<HostRootView> view;
};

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

void signIn(HostWindow &window, HostRemoveDeviceScreen &page)
{
    window.port.authenticateAnswer = account();
    page.credentials()->emailField()->setText(QStringLiteral("staff@example.com"));
    page.credentials()->passwordField()->setText(QStringLiteral("secret"));
    page.credentials()->continueButton()->click();
    window.settle();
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

QScrollArea *pageScroll(QWidget *page)
{
    for (auto *scroll : page->findChildren<QScrollArea *>()) {
        if (scroll->isVisibleTo(page) && scroll->objectName() != u"HostDeviceScroll")
            return scroll;
    }
    return nullptr;
}

// The shown control of `area` with the object name, else the accessible name or the text `name`.
QWidget *shownControl(QWidget *area, const QString &name)
{
    const QList<QWidget *> shown = area->findChildren<QWidget *>();
    for (QWidget *control : shown) {
        if (control->isVisibleTo(area) && control->objectName() == name)
            return control;
    }
    for (QWidget *control : shown) {
        const auto *button = qobject_cast<QAbstractButton *>(control);
        if (control->isVisibleTo(area) && (control->accessibleName() == name || (button && button->text() == name)))
            return control;
    }
    return nullptr;
}

// How a row names a control: its object name, else its accessible name or text.
QString nameOfControl(const QWidget *control)
{
    if (!control)
        return QStringLiteral("(no control)");
    if (!control->objectName().isEmpty())
        return control->objectName();
    const auto *button = qobject_cast<const QAbstractButton *>(control);
    return !control->accessibleName().isEmpty() ? control->accessibleName() : button ? button->text() : QString();
}

// What Tab moves to from `from`: the next shown, enabled control that takes the focus by Tab.
QWidget *nextByTab(QWidget *from)
{
    for (QWidget *next = from->nextInFocusChain(); next && next != from; next = next->nextInFocusChain()) {
        if (next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus))
            return next;
    }
    return nullptr;
}

// Tab, as a keyboard user does, until the focus is on `control` of `area` (a page, or the scrolled
// part of one): the page's Back button ("Back"), the first control past it ("first control"), or
// the control of that object name, accessible name or text. Fails unless the focus got there.
void tabIntoPage(QWidget &window, QWidget &area, const QString &control)
{
    QWidget *target = nullptr;
    if (control == u"Back" || control == u"first control") {
        QWidget *back = shownControl(&area, QStringLiteral("HostPageBack"));
        QVERIFY2(back, "the page has its Back button");
        target = control == u"Back" ? back : nextByTab(back);
    } else {
        target = shownControl(&area, control);
    }
    QVERIFY2(target && area.isAncestorOf(target), qPrintable(u"the page shows " + control));
    for (int i = 0; i < 60 && QApplication::focusWidget() != target; ++i) {
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : &window, Qt::Key_Tab);
    }
    QVERIFY2(QApplication::focusWidget() == target, qPrintable(u"Tab reached " + control));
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
        // A player's own page needs a real player scope: away from the list, where a player's buttons
        // need it running, the players are still starting, so that a button leading to one of its
        // pages shows the start-up continuation.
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
