// What the venue sees of support sessions: the texts, the request dialog and its gate, the banner
// with its countdown, the restoring strip and the settings card; pictures in both languages.

#include "core/theme/app_theme.h"
#include "features/support/domain/support_session_controller.h"
#include "features/support/presentation/support_session_copy.h"
#include "features/support/presentation/support_session_gate.h"
#include "features/support/presentation/support_session_request_dialog.h"
#include "features/support/presentation/support_session_strips.h"
#include "support/manual_time.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"
#include "support_fakes.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

using namespace qavi;
using namespace std::chrono_literals;

// QTest::addColumn and QFETCH carry values in a QVariant, so the language column of
// screenshots_data() needs this type registered. The macro must stand outside any namespace.
Q_DECLARE_METATYPE(AppLanguage)

namespace {

// The controller is set up with this id and command() puts the same one into its commands, so they
// are addressed to this controller.
const QString kInstance = QStringLiteral("cid-now");

// Work handled in one round can queue more for the next, such as a build after a state change and
// then a dialog's result, so the queue is emptied three times. Manual time does not move here;
// only advance() moves it.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Collects the labels at any depth, hidden ones included. The text is returned as it was set, so
// markup in it stays readable to the test.
QStringList labelTexts(const QWidget &widget)
{
    QStringList texts;
    for (const auto *label : widget.findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

// The order of the members matters: the clock is built from time, and the controller gets raw
// pointers to the gateway, the clock and the time. Being declared last, the controller is
// destroyed first, while they all still exist.
struct Rig {
    test::ManualTime time;
    SupportServerClock clock{time, &time};
    test::FakeSupportGateway gateway;
    test::InstalledLogger logs;
    std::unique_ptr<SupportSessionController> controller;

    Rig()
    {
        // Without this observation the clock has no estimate of the server's time, and the gate
        // would not keep a request open. Both arguments are the same instant, so server time and
        // manual time agree and the countdowns can be worked out from advance() alone.
        clock.observe(time.utcNow(), time.utcNow());
        SupportSessionController::Dependencies deps;
        deps.gateway = &gateway;
        deps.clock = &clock;
        deps.scheduler = &time;
        deps.clientInstanceId = kInstance;
        // The same id as deviceId in session(), so the sessions belong to this device's pairing.
        deps.pairingId = [] { return u"dev-1"_qs; };
        // Both activation hooks end without suspending and without a failure, so the tests see
        // only the session logic. The lambdas capture nothing, since a coroutine's captures would
        // live in the lambda object and not in its own frame.
        deps.activation.capture = [](SupportSession) -> Task<bool> { co_return true; };
        deps.activation.rollback = [](SupportSession) -> Task<> { co_return; };
        controller = std::make_unique<SupportSessionController>(std::move(deps),
                                                                logs.logger.scoped(logs.logger.defaultProvenance()));
    }

    // Builds a session whose expiry counts from the manual time at the moment of the call, not
    // from the start of the test. The name and the note contain tags on purpose: the tests check
    // that they are shown as typed.
    SupportSession session(const QString &id, SupportSessionPhase phase)
    {
        SupportSession s;
        s.id = id;
        s.deviceId = QStringLiteral("dev-1");
        s.phase = phase;
        s.requestedScopes = {SupportSessionScope::playbackControl, SupportSessionScope::liveLogs};
        // Nothing is approved while the request is pending; in the other phases the approved
        // scopes equal the requested ones.
        s.approvedScopes = phase == SupportSessionPhase::pending ? SupportScopes{} : s.requestedScopes;
        s.expiresAt = time.utcNow() + 600s;
        s.requesterDisplayName = QStringLiteral("Lan <i>Nguyen</i>");
        s.reasonCategory = SupportSessionReasonCategory::connectivity;
        s.note = QStringLiteral("Stream drops <b>every hour</b>");
        // Independent of expiresAt: the venue is asked for 30 minutes, while this session object
        // runs out after 10.
        s.requestedDuration = 1800s;
        return s;
    }

    // The two times span 60 s from the current manual time, so a command built after a long
    // advance() is still fresh when it is handled.
    SupportLifecycleCommand command(SupportLifecycleCommand::Type type, const QString &id)
    {
        SupportLifecycleCommand c{type, true, u"c-" + id, id, kInstance, time.utcNow(), time.utcNow() + 60s};
        return c;
    }

    // The command carries only the session's id, so the session itself must be in the gateway
    // before the controller handles it.
    void request(const QString &id)
    {
        gateway.sessions[id] = session(id, SupportSessionPhase::pending);
        test::await(controller->handleGatewayCommand(command(SupportLifecycleCommand::Type::request, id)));
    }
    // Replaces a pending entry of the same id with an approved one, whose 600 s start anew from
    // now.
    void activate(const QString &id)
    {
        gateway.sessions[id] = session(id, SupportSessionPhase::approved);
        test::await(controller->handleGatewayCommand(command(SupportLifecycleCommand::Type::activated, id)));
    }
};

} // namespace

// Tests that need a controller build their own Rig, so neither time nor recorded answers pass from
// one test to another. A slot ending in _data supplies the rows for the slot of the same name.
class TestSupportSessionScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Seconds are dropped once there is a whole minute, and hours are used only when the minutes
    // divide evenly: 3630 s is 60 whole minutes and so 1h, while 5400 s is 90 minutes and stays
    // 90m.
    void durationTexts_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("45 s") << 45 << "45s";
        QTest::newRow("90 s") << 90 << "1m";
        QTest::newRow("3600 s") << 3600 << "1h";
        QTest::newRow("3630 s") << 3630 << "1h";
        QTest::newRow("5400 s") << 5400 << "90m";
        QTest::newRow("0 s") << 0 << "0s";
    }
    void durationTexts()
    {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(SupportSessionCopy::duration(std::chrono::seconds(seconds)), text);
    }

    // Hours appear only when there are some: 3723 s is 1 h, 2 min and 3 s. The text stops at 99
    // hours, and a negative rest, possible when a tick comes after the expiry, reads as zero.
    void remainingTexts_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0 s") << qint64(0) << "0:00";
        QTest::newRow("59 s") << qint64(59) << "0:59";
        QTest::newRow("3599 s") << qint64(3599) << "59:59";
        QTest::newRow("3723 s") << qint64(3723) << "1:02:03";
        QTest::newRow("400 h") << qint64(400 * 3600) << "99:00:00";
        QTest::newRow("past the expiry") << qint64(-30) << "0:00";
    }
    void remainingTexts()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(SupportSessionCopy::remaining(std::chrono::seconds(seconds)), text);
    }

    void requestDialogContents()
    {
        Rig rig;
        const AppLocalizations en(AppLanguage::en);
        auto session = rig.session(u"ss-1"_qs, SupportSessionPhase::pending);
        session.note.clear();
        SupportSessionRequestDialog dialog(session, en);
        const QStringList texts = labelTexts(dialog);
        QVERIFY(texts.contains(u"Connectivity — "_qs));   // an empty note: the category, the dash, nothing
        QVERIFY(texts.contains(u"Lan <i>Nguyen</i>"_qs));
        QVERIFY(texts.contains(u"Playback control, Temporary technical logs"_qs));
        // This is the requested duration of 1800 s, not the 600 s left until the request expires;
        // the expiry is checked apart below.
        QVERIFY(texts.contains(u"30m"_qs));
        QVERIFY(texts.contains(SupportSessionRequestDialog::expiryText(session.expiresAt, en)));
        // A QLabel guesses the format by default and would render the tags in a requester's name.
        // Each label, not just those with remote text, has to be set to plain text.
        for (const auto *label : dialog.findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        // 2026-01-01T00:10:00Z in the local zone.
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(session.expiresAt.time_since_epoch()).count(),
            Qt::UTC).toLocalTime();
        // The expected time goes through the machine's own time zone, so the test holds wherever
        // it runs.
        QVERIFY(SupportSessionRequestDialog::expiryText(session.expiresAt, en).endsWith(local.toString(u"HH:mm")));
    }

    void gateAnswers_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::newRow("allow") << true;
        QTest::newRow("decline") << false;
    }
    // Follows one answer all the way: the request opens the dialog, the click sends one response
    // to the gateway, and the session returned by the gateway sets the controller's phase.
    void gateAnswers()
    {
        QFETCH(bool, allow);
        Rig rig;
        QWidget shell;
        shell.resize(800, 600);
        shell.show();
        SupportSessionGate gate(*rig.controller, AppLocalizations(AppLanguage::en), &shell);
        rig.request(u"ss-1"_qs);
        settle();
        QVERIFY(gate.openDialog());
        gate.build();   // repeated builds never open a second dialog
        gate.build();
        settle();
        // Searched from the shell's window, so a second dialog would be counted even if the gate
        // no longer pointed to it.
        QCOMPARE(shell.window()->findChildren<SupportSessionRequestDialog *>().size(), 1);
        // Escape leaves it open.
        QTest::keyClick(gate.openDialog(), Qt::Key_Escape);
        QVERIFY(gate.openDialog()->isVisible());
        // Set before the click, because the click makes the controller call the gateway, and this
        // is what the fake returns.
        rig.gateway.respondAnswer = rig.session(u"ss-1"_qs, allow ? SupportSessionPhase::approved : SupportSessionPhase::ended);
        QTest::mouseClick(allow ? gate.openDialog()->allowButton() : gate.openDialog()->declineButton(), Qt::LeftButton);
        settle();
        QCOMPARE(rig.gateway.responses.size(), 1u);
        QCOMPARE(rig.gateway.responses[0].approve, allow);
        // Allowing approves exactly the scopes that were requested; declining sends an empty set.
        const SupportScopes expected =
            allow ? SupportScopes{SupportSessionScope::playbackControl, SupportSessionScope::liveLogs} : SupportScopes{};
        QCOMPARE(rig.gateway.responses[0].scopes, expected);
        QCOMPARE(rig.controller->state().phase, allow ? SupportSessionPhase::approved : SupportSessionPhase::ended);
        QVERIFY(!gate.isOpen());
    }

    void staleDialogClosesWithoutAnswer()
    {
        Rig rig;
        QWidget shell;
        shell.show();
        SupportSessionGate gate(*rig.controller, AppLocalizations(AppLanguage::en), &shell);
        rig.request(u"ss-1"_qs);
        settle();
        // A QPointer, because the gate may delete the dialog once it is replaced. The check below
        // accepts both a deleted and a merely hidden dialog.
        QPointer<SupportSessionRequestDialog> first = gate.openDialog();
        QVERIFY(first);
        // A second request replaces the first: the first closes without an answer.
        rig.request(u"ss-2"_qs);
        settle();
        QVERIFY(!first || !first->isVisible());
        QCOMPARE(gate.openSessionId(), QStringLiteral("ss-2"));
        QVERIFY(gate.openDialog());
        // Closing a stale dialog must not count as declining, so nothing may reach the gateway.
        QVERIFY(rig.gateway.responses.empty());
        // The request expires on server time: the next build closes the dialog, again silently.
        QPointer<SupportSessionRequestDialog> second = gate.openDialog();
        // This lands exactly on the expiry of ss-2, so the instant of expiry already counts as
        // expired. The clock's estimate is still valid after 600 s, so the expiry alone closes the
        // dialog.
        rig.time.advance(600s);
        settle();
        QVERIFY(!gate.isOpen());
        QVERIFY(!second || !second->isVisible());
        QVERIFY(rig.gateway.responses.empty());
    }

    void lateResultOfReplacedDialogForSameSessionIsIgnored()
    {
        Rig rig;
        QWidget shell;
        shell.show();
        SupportSessionGate gate(*rig.controller, AppLocalizations(AppLanguage::en), &shell);
        rig.request(u"ss-1"_qs);
        settle();
        QPointer<SupportSessionRequestDialog> first = gate.openDialog();
        QVERIFY(first);
        // Closed as stale, then offered again for the same session before the first one's result.
        rig.clock.invalidate();
        // No events are processed between the two builds, so the first dialog is closed and the
        // second opened before the first one's result can be delivered.
        gate.build();
        rig.clock.observe(rig.time.utcNow(), rig.time.utcNow());
        gate.build();
        settle();
        QVERIFY(rig.gateway.responses.empty());   // the first dialog's late result matched the id only
        QVERIFY(gate.openDialog());
        // If the first dialog is already deleted, data() is null and still differs from the open
        // one.
        QVERIFY(gate.openDialog() != first.data());
        rig.gateway.respondAnswer = rig.session(u"ss-1"_qs, SupportSessionPhase::approved);
        QTest::mouseClick(gate.openDialog()->allowButton(), Qt::LeftButton);
        settle();
        // One answer in total: the second dialog's click counts, and the first one's late result
        // added none.
        QCOMPARE(rig.gateway.responses.size(), 1u);
    }

    // The dialog does open while there is an estimate. Once that is gone, an explicit build() must
    // close it without an answer; the next test checks that the gate also reacts with no such
    // call.
    void requestWithoutServerTimeRaisesNothing()
    {
        Rig rig;
        QWidget shell;
        shell.show();
        SupportSessionGate gate(*rig.controller, AppLocalizations(AppLanguage::en), &shell);
        rig.request(u"ss-1"_qs);
        settle();
        QVERIFY(gate.openDialog());
        rig.clock.invalidate();
        gate.build();
        settle();
        QVERIFY(!gate.isOpen());
        QVERIFY(rig.gateway.responses.empty());
    }

    // The estimate of the service's clock goes away while the dialog is open (invalidated, or
    // older than its validity without a new observation): no session state changes, yet the
    // dialog closes at once, without an answer, so "Allow" cannot approve a request whose expiry
    // can no longer be judged.
    void losingTheServerTimeClosesTheDialog_data()
    {
        QTest::addColumn<bool>("lapse");
        QTest::newRow("invalidated") << false;
        QTest::newRow("validity ran out") << true;
    }
    void losingTheServerTimeClosesTheDialog()
    {
        QFETCH(bool, lapse);
        Rig rig;
        QWidget shell;
        shell.show();
        SupportSessionGate gate(*rig.controller, AppLocalizations(AppLanguage::en), &shell);
        // The request comes 2000 s after the observation, so it outlives the estimate.
        rig.time.advance(2000s);
        rig.request(u"ss-1"_qs);
        settle();
        QPointer<SupportSessionRequestDialog> dialog = gate.openDialog();
        QVERIFY(dialog);
        // The estimate holds for 2100 s after its observation: 2000 s plus 100 s is still valid, 1
        // ms more is not. The request was made at 2000 s and expires at 2600 s, so its own expiry
        // cannot be what closes the dialog.
        if (lapse) {
            rig.time.advance(100s);
            settle();
            QVERIFY(gate.isOpen());   // the last instant of validity still counts
            rig.time.advance(1ms);
        } else {
            rig.clock.invalidate();
        }
        settle();
        QVERIFY(!rig.clock.serverNow());
        // Only the gate reacts to the lost time; the controller keeps the request pending, which
        // lets it be offered again below.
        QCOMPARE(rig.controller->state().phase, SupportSessionPhase::pending);
        QVERIFY(!gate.isOpen());
        QVERIFY(!dialog || !dialog->isVisible());
        QVERIFY(rig.gateway.responses.empty());

        // A new estimate offers the still pending request again.
        rig.clock.observe(rig.time.utcNow(), rig.time.utcNow());
        // There is no build() call here: the gate has to notice the new estimate by itself.
        settle();
        QVERIFY(gate.openDialog());
        QVERIFY(gate.openDialog()->isVisible());
    }

    // The window manager's close button, like Escape, leaves the question open and sends nothing.
    void closeButtonLeavesTheDialogOpen()
    {
        Rig rig;
        QWidget shell;
        shell.show();
        SupportSessionGate gate(*rig.controller, AppLocalizations(AppLanguage::en), &shell);
        rig.request(u"ss-1"_qs);
        settle();
        QPointer<SupportSessionRequestDialog> dialog = gate.openDialog();
        QVERIFY(dialog);
        // The native window must exist before windowHandle() can be used to close it.
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(dialog->windowHandle());
        // Closing the QWindow takes the window system's path to the dialog, which a call to
        // QWidget::close() would skip.
        dialog->windowHandle()->close();
        settle();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(gate.isOpen());
        QCOMPARE(gate.openDialog(), dialog.data());
        QVERIFY(rig.gateway.responses.empty());
    }

    void bannerCountsDown()
    {
        Rig rig;
        rig.activate(u"ss-1"_qs);
        // A copy, since the session in the controller's state can change while the banner exists.
        const auto session = *rig.controller->state().session;
        SupportSessionBanner banner(session, *rig.controller, rig.time, AppLocalizations(AppLanguage::en));
        QCOMPARE(banner.remainingLabel()->text(), QStringLiteral("Time remaining: 10:00"));
        rig.time.advance(1s);
        // The label is read without processing events, so the tick must already have run inside
        // advance().
        QCOMPARE(banner.remainingLabel()->text(), QStringLiteral("Time remaining: 9:59"));
        // 600 s less 1 s and 61 s leaves 538 s, which is 8:58.
        rig.time.advance(61s);
        QCOMPARE(banner.remainingLabel()->text(), QStringLiteral("Time remaining: 8:58"));
        // The next tick finds no server time, and the banner says so rather than going on from an
        // old value.
        rig.clock.invalidate();
        rig.time.advance(1s);
        QCOMPARE(banner.remainingLabel()->text(), QStringLiteral("Time remaining unavailable"));
        QVERIFY(banner.accessibleName().startsWith(u"Active support session with Lan <i>Nguyen</i>. Access: "));
        // Ending must work even now that the remaining time is unknown, and it takes effect at
        // once, with no events processed in between.
        QTest::mouseClick(banner.endButton(), Qt::LeftButton);
        QCOMPARE(rig.controller->state().phase, SupportSessionPhase::ended);
        QCOMPARE(rig.gateway.ends.back().first, SupportSessionEndReason::normal);
    }

    // The card follows the controller through its phases. isHidden() tells a child's own flag,
    // whereas isVisible() would also need every parent to be shown.
    void settingsCardByPhase()
    {
        Rig rig;
        const AppLocalizations en(AppLanguage::en);
        SupportSessionSettingsCard card(*rig.controller, en);
        QVERIFY(card.isHidden());
        rig.request(u"ss-1"_qs);
        QCOMPARE(card.titleText(), QStringLiteral("Pending support request"));
        QVERIFY(card.endButton()->isHidden());
        rig.activate(u"ss-1"_qs);
        QCOMPARE(card.titleText(), QStringLiteral("Current support session"));
        QVERIFY(!card.endButton()->isHidden());
        QCOMPARE(card.accessLabel()->text(), QStringLiteral("Access: Playback control, Temporary technical logs"));
        // The title is checked right after this call, so the card must update within it and not on
        // a later event.
        rig.controller->endImmediately(SupportSessionEndReason::normal);
        QCOMPARE(card.titleText(), QStringLiteral("Recent support session"));
        QVERIFY(!card.endedLabel()->isHidden());
        QVERIFY(card.endButton()->isHidden());
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        const AppLocalizations l10n(language);
        // Keeps the pictures of the two languages under different names.
        const QString suffix = languageCode(language);
        Rig rig;
        // Built directly, without a gate, since only its look matters here.
        SupportSessionRequestDialog dialog(rig.session(u"ss-1"_qs, SupportSessionPhase::pending), l10n);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        test::saveScreenshot(dialog, u"support-request-dialog-" + suffix);

        // Must come before the banner is built, which dereferences the controller's current
        // session.
        rig.activate(u"ss-1"_qs);
        QWidget top;
        top.setObjectName(QStringLiteral("shellTop"));
        // The selector names this one widget, so the background is not inherited by the strips and
        // the card inside.
        top.setStyleSheet(QStringLiteral("#shellTop { background: #14161C; }"));
        auto *column = new QVBoxLayout(&top);
        // The layout gives these widgets to top, which deletes them. As rig is declared earlier it
        // is destroyed later, so the controller and the time outlive the widgets that refer to
        // them.
        column->addWidget(new SupportSessionBanner(*rig.controller->state().session, *rig.controller, rig.time, l10n));
        column->addWidget(new SupportRestoringStatus(l10n));
        column->addWidget(new SupportSessionSettingsCard(*rig.controller, l10n));
        // Takes up the spare height, so the strips and the card are not stretched.
        column->addStretch();
        top.resize(720, 360);
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        // Moves the countdown off its round start: 600 s less 75 s shows as 8:45.
        rig.time.advance(75s);
        QVERIFY(!test::saveScreenshot(top, u"support-banner-strip-card-" + suffix).isNull());
    }
};

// The screenshots show the screens in the program's own theme and font.
QAVI_TEST_THEMED_MAIN(TestSupportSessionScreens)
#include "tst_support_session_screens.moc"
