/*
 * Tests the host's setup pages by driving real widgets against a scripted port and virtual time,
 * then reading back the texts, enabled states, recorded port calls and route changes. Most tests
 * build a Setup, which joins the port, the controller, the locale and the screen; a few build a
 * single widget or call the page function directly. A test scripts the port's answer first, then
 * clicks or advances the time, then calls settle(), and checks after that. That order matters,
 * because panels can be replaced while events run and a check made before settle() may see the old
 * page. Expected texts are written out in English and Vietnamese, so a change of wording in the
 * app has to be repeated here.
 */
#include "core/i18n/locale_controller.h"
#include "core/storage/preferences_store.h"
#include "features/playback_host/presentation/host_setup_controller.h"
#include "features/playback_host/presentation/providers/host_presentation_providers.h"
#include "features/playback_host/presentation/screens/host_screen_pages.h"
#include "features/playback_host/presentation/screens/host_setup_screen.h"
#include "features/playback_host/presentation/widgets/host_setup_panels.h"
#include "host_setup_controller_port.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

// Qt Test keeps the values of addColumn and QFETCH by metatype, so each type used as a data column
// has to be known to Qt. The macro has to stand at global scope, outside the namespace that owns
// the type. A column of a new enum or struct needs its own line here, or a column of a type
// already known.
Q_DECLARE_METATYPE(qavi::HostSetupPurpose)
Q_DECLARE_METATYPE(qavi::HostSetupIssue)
Q_DECLARE_METATYPE(qavi::AppLanguage)
Q_DECLARE_METATYPE(qavi::HostSurface)
Q_DECLARE_METATYPE(qavi::HostSetupLeftover)
Q_DECLARE_METATYPE(std::optional<qavi::UsageMode>)

namespace {

// The parameters set the counts of the first zone, Lounge; the second, Garden, stays full at 3 of
// 3. By default Lounge has 1 of 5 players, so a test gets a zone with room at index 0 and a full
// one at index 1. Tests choose by these indexes, so the order of the two has to hold.
HostAuthorization account(std::int64_t registered = 1, std::int64_t allowed = 5)
{
    HostAuthorization authorization;
    authorization.authorizationId = QStringLiteral("account-1");
    authorization.customerName = QStringLiteral("Saigon Coffee Co.");
    // The first and fourth values carry the same zone id, so a test that fixes the location to
    // "zone-2" means Garden whichever of the two is compared. The two counts come after the zone
    // name: players registered, then players allowed.
    HostLocationOption lounge{QStringLiteral("zone-1"), QStringLiteral("branch-1"), QStringLiteral("District 1"),
                              QStringLiteral("zone-1"), QStringLiteral("Lounge"),   registered,
                              allowed,                  std::nullopt};
    HostLocationOption garden{QStringLiteral("zone-2"), QStringLiteral("branch-1"), QStringLiteral("District 1"),
                              QStringLiteral("zone-2"), QStringLiteral("Garden"),   3,
                              3,                        std::nullopt};
    authorization.locations = {lounge, garden};
    return authorization;
}

// Index 0 is the system default output and belongs to the player "dev-bar"; index 1 has no owner
// and is free. The tests rely on both facts: an added player has to choose index 1, while a
// recovered player with the id "dev-bar" may keep index 0.
QList<HostAudioEndpoint> twoSinksOneTaken()
{
    HostAudioEndpoint taken;
    taken.selectionToken = QStringLiteral("output-selection-1");
    taken.label = QStringLiteral("Built-in Audio Analog Stereo");
    taken.detail = QStringLiteral("Default output");
    taken.isSystemDefault = true;
    taken.ownerDeviceId = QStringLiteral("dev-bar");
    taken.ownerDeviceName = QStringLiteral("Bar");
    HostAudioEndpoint free;
    free.selectionToken = QStringLiteral("output-selection-2");
    free.label = QStringLiteral("USB Audio Speakers");
    free.detail = QStringLiteral("USB");
    return {taken, free};
}

// What a setup interrupted after the service made its player left: its record, the draft damaged.
HostSetupLeftover registeredLeftover(HostSetupLeftover::Draft draft = HostSetupLeftover::Draft::damaged)
{
    // The second value says that the registration record is there, and the third describes the
    // player as id, name and zone name. The recovery texts quote Terrace and Garden from here, so
    // a change of either name breaks the expected strings in both languages.
    return HostSetupLeftover{draft, true,
                             HostLeftoverPlayer{QStringLiteral("dev-terrace"), QStringLiteral("Terrace"),
                                                QStringLiteral("Garden")}};
}

// A running host in multiple-player mode with one player. That count matters to the change-mode
// flow, where one-player mode is open with exactly one player, and it makes the add flow start
// beside an existing player.
HostPresentationSnapshot multiHostWithBar()
{
    return snapshotWith(HostSurfaceRunning{}, UsageMode::multi, 1, QStringLiteral("FRONT-DESK-PC"));
}

// One setup flow on screen: virtual time, the scripted port, the controller and the page, with
// the router's moves recorded.
struct Setup {
    // Builds the whole flow in dependency order. The snapshot and the purpose decide which step
    // opens: for example addDevice with a signed-in account starts at "location", and the same
    // purpose without one starts at "authorize". The callbacks given to the screen capture this,
    // so a Setup has to stay where it was built and must not be copied or moved.
    explicit Setup(HostPresentationSnapshot snapshot, HostSetupPurpose purpose = HostSetupPurpose::initial,
                   std::optional<HostAuthorization> signedIn = std::nullopt, AppLanguage language = AppLanguage::en)
        : port(time, std::move(snapshot)), preferences(folder.filePath(QStringLiteral("preferences.ini"))),
          locale(&preferences)
    {
        // The language is in place before the screen exists, so the first drawing is already in
        // it. A test of switching the language later calls setLanguage itself.
        await(locale.setLanguage(language));
        // The account goes into the port before the controller is built, because the step a flow
        // opens on depends on whether somebody is signed in.
        port.authorization = std::move(signedIn);
        controller = std::make_shared<HostSetupController>(port, purpose, time);
        // Navigation is written down instead of carried out. A route change becomes an entry such
        // as "go /host" or "push " with its location, and the screen stays alive afterwards, so a
        // test can still read its step and count its moves.
        HostScreenContext context{&port, &locale, [this](const QString &l) { moves << QString(u"go " + l); },
                                  [this](const QString &l) { moves << QString(u"push " + l); }};
        screen = std::make_unique<HostSetupScreen>(context, controller);
        screen->resize(1100, 860);
        // The screen is really shown, since isVisible() is false for every child of a hidden
        // window and many checks depend on it. The fixed size keeps layouts and screenshots
        // comparable between runs.
        screen->show();
        settle();
    }

    // Lets replaced controls go and pending work run.
    static void settle()
    {
        // Deferred deletions are sent explicitly because processEvents() does not deliver them
        // when no event loop is running, as in a test slot. Without this, a replaced panel would
        // stay among the screen's children and findChild could return the old control.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    // Gives the step as a name, so a failed comparison prints a readable word. It reads the
    // controller and not the widgets, and it cannot be called once a test has reset its controller
    // pointer.
    QString step() const { return hostSetupStepName(controller->state().step); }
    // Returns the current panel as the type the test expects, and ends the run if the step shows
    // another one. QVERIFY cannot be used here because it returns without a value, and going on
    // with a null panel would crash with no explanation. The reference lasts as long as that
    // panel, so fetch it again after a change of step.
    template<typename Panel>
    Panel &panel() const
    {
        auto *found = qobject_cast<Panel *>(screen->panel());
        if (!found)
            qFatal("the step shows another panel");
        return *found;
    }
    // Searches the whole screen and not just its panel for the output controls. Tests call it anew
    // for each check instead of keeping the reference, so they keep working if a state change
    // rebuilds the picker.
    OutputSelectionFields &picker() const
    {
        auto *found = screen->findChild<OutputSelectionFields *>();
        if (!found)
            qFatal("no output picker");
        return *found;
    }
    // The add flow of a signed-in host, up to its output step.
    void toOutputStep()
    {
        // The outputs are scripted before Continue is pressed, so they are in place by the time
        // the flow needs them for its output step.
        port.outputs = twoSinksOneTaken();
        auto &location = panel<HostLocationStep>();
        // QComboBox emits activated for a choice made by the user and not for setCurrentIndex(),
        // so the signal is emitted by hand to stand for a user's choice. Index 0 is the first zone
        // of the account, Lounge in account().
        Q_EMIT location.locationBox()->activated(0);
        settle();
        // The same panel reference is used after settle(), which works because choosing a location
        // updates the panel in place. theLocationStepFollowsTheAuthorization checks this by
        // comparing addresses.
        location.nameField()->setText(QStringLiteral("Patio"));
        location.continueButton()->click();
        settle();
    }
    // Emits the user's choice signal for an output by its position in the port's list. The signal
    // goes out even for an item that is disabled in the drop-down, so the caller has to pass a
    // free one: index 1 with twoSinksOneTaken().
    void chooseOutput(int index)
    {
        Q_EMIT picker().outputBox()->activated(index);
        settle();
    }

    // The order of these members is part of how the fixture works. They are built from top to
    // bottom, so the port gets a live clock, the preferences a real folder and the locale its
    // preferences. They are destroyed from bottom to top, so the screen goes before the
    // controller, locale and port it points to.
    ManualTime time;
    ScriptedHostPort port;
    // Each Setup has its own folder, removed with it, so the language one test saves cannot reach
    // another test or the user's real preferences.
    QTemporaryDir folder;
    PreferencesStore preferences;
    LocaleController locale;
    QStringList moves;
    std::shared_ptr<HostSetupController> controller;
    std::unique_ptr<HostSetupScreen> screen;
};

} // namespace

// Qt Test calls each private slot as a test, and a slot with the same name ending in _data
// supplies its rows. The test body runs once for each row and builds its objects afresh, so rows
// do not depend on each other or on their order.
class TestHostSetupScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Walks the output step through its whole life: nothing chosen, an output chosen, the test
    // sound playing, the test passed and the sound confirmed. At each point it checks which
    // controls are open, because the main button is usable before a test but not while one plays.
    void theOutputStepOffersOnlyFreeOutputsAndTestsTheChosenOne()
    {
        Setup setup(multiHostWithBar(), HostSetupPurpose::addDevice, account());
        QCOMPARE(setup.step(), QStringLiteral("location"));
        setup.toOutputStep();
        QCOMPARE(setup.step(), QStringLiteral("output"));
        QCOMPARE(setup.screen->titleLabel()->text(), QStringLiteral("Choose and test an audio output"));
        // Adding a player to a host with several uses four segments. The location step belongs to
        // the second one, so the output step is number 3, and the accessible name has to say the
        // same as the drawn position.
        QCOMPARE(setup.screen->progress()->labels(),
                 (QStringList{"Authorize", "Usage and location", "Output", "Review"}));
        QCOMPARE(setup.screen->progress()->position(), 3);
        QCOMPARE(setup.screen->progress()->accessibleName(), QStringLiteral("Step 3 of 4: Output"));

        // Another player's output is listed, reads who has it, and cannot be chosen.
        QComboBox *box = setup.picker().outputBox();
        QCOMPARE(box->count(), 2);
        QCOMPARE(box->itemText(0), QStringLiteral("Built-in Audio Analog Stereo · In use by Bar"));
        QCOMPARE(box->itemText(1), QStringLiteral("USB Audio Speakers · USB"));
        // The cast relies on the drop-down using QStandardItemModel, which is what a plain
        // QComboBox creates. Single items can be disabled in that model, and that is how a taken
        // output stays readable but cannot be picked.
        auto *model = qobject_cast<QStandardItemModel *>(box->model());
        QVERIFY(!model->item(0)->isEnabled());
        QVERIFY(model->item(1)->isEnabled());
        // The one free output is not chosen for the user, so both the test and the main button
        // stay closed until an explicit choice is made.
        QVERIFY(!setup.picker().testButton()->isEnabled());
        QVERIFY(!setup.screen->primaryButton()->isEnabled());

        // The heard box waits for a passed test.
        setup.chooseOutput(1);
        QCOMPARE(setup.controller->state().selectedEndpointId, QStringLiteral("output-selection-2"));
        QVERIFY(setup.picker().testButton()->isEnabled());
        QVERIFY(!setup.picker().heardBox()->isEnabled());
        QCOMPARE(setup.picker().heardSubtitle()->text(),
                 QStringLiteral("Optional — you can continue without playing the chime."));
        QVERIFY(setup.screen->primaryButton()->isEnabled());
        auto *summary = setup.screen->findChild<DeviceBindingSummary *>();
        QVERIFY(summary);
        // The summary combines three sources: the zone from the location step, the typed player
        // name and the label of the chosen output. With Lounge, Patio and index 1, it reads as one
        // sentence for screen readers.
        QCOMPARE(summary->accessibleName(), QStringLiteral("Zone Lounge, player Patio, output USB Audio Speakers"));

        // The promise keeps the listening test unfinished, so the state while it plays can be
        // inspected. It has to be set before the click; without it the scripted test would be over
        // by the time settle() returns.
        setup.port.holdListenTests = std::make_unique<Promise<void>>();
        setup.picker().testButton()->click();
        setup.settle();
        QCOMPARE(setup.port.listenTests, std::vector<QString>{QStringLiteral("output-selection-2")});
        QCOMPARE(setup.picker().testButton()->text(), QStringLiteral("Playing test for 2 seconds…"));
        QVERIFY(!setup.picker().testButton()->isEnabled());
        // While the sound plays, the output cannot be changed and the step cannot be left, so a
        // result always belongs to the output that is still selected.
        QVERIFY(!setup.picker().outputBox()->isEnabled());
        QVERIFY(!setup.picker().heardBox()->isEnabled());
        QVERIFY(!setup.screen->primaryButton()->isEnabled());

        setup.port.holdListenTests->setValue();
        setup.settle();
        QVERIFY(setup.controller->state().listenTestPassed);
        QVERIFY(setup.picker().heardBox()->isEnabled());
        // A finished test opens the box but leaves it unticked. The app knows that the sound was
        // played, while the tick records that a person heard it in the right area, and the
        // controller keeps the two as separate facts.
        QVERIFY(!setup.picker().heardBox()->isChecked());
        QCOMPARE(setup.picker().heardSubtitle()->text(),
                 QStringLiteral("Test finished. Tick the box if you heard it in the right area."));
        setup.picker().heardBox()->click();
        setup.settle();
        QVERIFY(setup.controller->state().listenTestAcknowledged);
        QVERIFY(setup.picker().heardBox()->isChecked());
    }

    // Holds a commit open to check the review step while it is being saved. Leaving, going back or
    // pressing again at that moment would act on a setup whose result is not known yet.
    void whileBusyCancelAndBackAreDisabled()
    {
        Setup setup(multiHostWithBar(), HostSetupPurpose::addDevice, account());
        setup.toOutputStep();
        setup.chooseOutput(1);
        setup.screen->primaryButton()->click();
        setup.settle();
        QCOMPARE(setup.step(), QStringLiteral("review"));
        QCOMPARE(setup.screen->primaryButton()->text(), QStringLiteral("Finish setup"));
        QVERIFY(setup.screen->backButton()->isEnabled());
        QVERIFY(setup.screen->cancelButton()->isEnabled());

        // Set before the press, so that the commit starts and then waits. Everything up to
        // setValue() is checked with exactly this one commit in progress.
        setup.port.holdCommits = std::make_unique<Promise<void>>();
        setup.screen->primaryButton()->click();
        setup.settle();
        QVERIFY(setup.controller->state().busy);
        QVERIFY(!setup.screen->cancelButton()->isEnabled());
        QVERIFY(!setup.screen->backButton()->isEnabled());
        QVERIFY(!setup.screen->primaryButton()->isEnabled());
        // The progress shows in place of the label; the name stays for screen readers.
        QCOMPARE(setup.screen->primaryButton()->text(), QString());
        QCOMPARE(setup.screen->primaryButton()->accessibleName(), QStringLiteral("Finish setup"));
        // click() on a disabled button does nothing in Qt, so this press must leave no route
        // change behind. It backs up the isEnabled() check with the effect that a user would
        // notice.
        setup.screen->cancelButton()->click();
        setup.settle();
        QVERIFY(setup.moves.isEmpty());

        setup.port.holdCommits->setValue();
        setup.settle();
        QCOMPARE(setup.step(), QStringLiteral("complete"));
        QCOMPARE(setup.screen->titleLabel()->text(), QStringLiteral("Player ready"));
        // One commit in total shows that neither the presses nor the wait started a second one,
        // which would have set up the player twice.
        QCOMPARE(setup.port.commits.size(), std::size_t(1));
    }

    // The segments column is the length of the progress bar, 2 for a first setup of one player and
    // 4 for an added player. The pressed column is the visible text of the button to use on the
    // last page, so a row depends on the English wording.
    void aFinishedSetupOpensItsDestination_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<int>("segments");
        QTest::addColumn<QString>("pressed");
        QTest::addColumn<QString>("destination");
        // The device id contains a space and a slash to test the encoding: "dev b/1" has to become
        // "dev%20b%2F1". A slash left as it is would split the id into two parts of the path, and
        // the route would no longer match.
        QTest::newRow("first setup of one player") << "single" << "dev b/1" << 2 << "Start using"
                                                   << "/host/devices/dev%20b%2F1/channels";
        QTest::newRow("its cancel goes the same way") << "single" << "dev-a" << 2 << "Cancel setup"
                                                      << "/host/devices/dev-a/channels";
        QTest::newRow("a player added to several") << "add" << "dev-c" << 4 << "Open player list" << "/host";
    }
    // Runs one of two complete flows up to the last page, then presses the named button and checks
    // where it leads. The single path starts signed out on the welcome page, and the other starts
    // signed in at the location step.
    void aFinishedSetupOpensItsDestination()
    {
        QFETCH(QString, path);
        QFETCH(QString, deviceId);
        QFETCH(int, segments);
        QFETCH(QString, pressed);
        QFETCH(QString, destination);

        const bool single = path == u"single";
        Setup setup(single ? snapshotWith(HostSurfaceUnconfigured{}) : multiHostWithBar(),
                    single ? HostSetupPurpose::initial : HostSetupPurpose::addDevice,
                    single ? std::nullopt : std::optional(account()));
        // Both answers are scripted before any press. The id in the commit answer is the one
        // expected in the destination of the single rows, so the route is built from what the port
        // returned and not from something typed.
        setup.port.commitAnswer = HostSetupCompletion{deviceId, QStringLiteral("Patio"), QStringLiteral("Lounge")};
        setup.port.authenticateAnswer = account();
        if (single) {
            QCOMPARE(setup.screen->titleLabel()->text(), QStringLiteral("Play music on this computer"));
            QVERIFY(!setup.screen->backButton());
            setup.panel<HostWelcomeStep>().signInButton()->click();
            setup.settle();
            QCOMPARE(setup.step(), QStringLiteral("authorize"));
            auto &credentials = setup.panel<HostCredentialsStep>();
            credentials.emailField()->setText(QStringLiteral(" staff@example.com "));
            credentials.passwordField()->setText(QStringLiteral("secret"));
            credentials.continueButton()->click();
            setup.settle();
            QCOMPARE(setup.port.calls.first(), QStringLiteral("authenticate staff@example.com"));
            QCOMPARE(setup.screen->titleLabel()->text(), QStringLiteral("Choose location"));
            // One player binds the free default output: no output step.
            HostAudioEndpoint speakers;
            // This output has no owner and is the system default. With such an output available,
            // the location step's own button reads "Finish setup" and leads straight to the last
            // step.
            speakers.selectionToken = QStringLiteral("output-selection-1");
            speakers.label = QStringLiteral("Speakers");
            speakers.isSystemDefault = true;
            setup.port.outputs = {speakers};
            QVERIFY(!setup.panel<HostLocationStep>().nameField()->isVisible());
            Q_EMIT setup.panel<HostLocationStep>().locationBox()->activated(0);
            setup.settle();
            QCOMPARE(setup.panel<HostLocationStep>().continueButton()->text(), QStringLiteral("Finish setup"));
            setup.panel<HostLocationStep>().continueButton()->click();
            setup.settle();
        } else {
            // The other path needs two presses of the main button after the output is chosen: one
            // opens the review and the next one commits.
            setup.toOutputStep();
            setup.chooseOutput(1);
            setup.screen->primaryButton()->click();
            setup.settle();
            setup.screen->primaryButton()->click();
            setup.settle();
        }
        QCOMPARE(setup.step(), QStringLiteral("complete"));
        QCOMPARE(setup.screen->progress()->labels().size(), segments);
        // The bar is full on the last page, so the position equals the number of segments, 2 of 2
        // or 4 of 4.
        QCOMPARE(setup.screen->progress()->position(), segments);
        QVERIFY(setup.moves.isEmpty());

        QPushButton *button = nullptr;
        // The button is found by its text, because the rows name buttons with different roles,
        // from "Start using" to "Cancel setup". Hidden ones are skipped, so the test presses what
        // a user could press. If no visible button has the text, the check below fails and prints
        // the text.
        for (auto *candidate : setup.screen->findChildren<QPushButton *>()) {
            if (candidate->text() == pressed && candidate->isVisible())
                button = candidate;
        }
        QVERIFY2(button, qPrintable(pressed));
        button->click();
        setup.settle();
        // Comparing the whole list also shows that the press led to one move and no more. The port
        // must have been told to cancel the session as well, even though the setup succeeded.
        QCOMPARE(setup.moves, QStringList{u"go " + destination});
        QVERIFY(setup.port.calls.contains(QStringLiteral("cancelSetupSession")));
    }

    // Checks that the finished flow is let go when the user asks to add another player. If the old
    // controller stayed alive, the next request could get back a flow that is already complete.
    void addingAnotherPlayerStartsAFreshFlow()
    {
        Setup setup(multiHostWithBar(), HostSetupPurpose::addDevice, account());
        setup.toOutputStep();
        setup.chooseOutput(1);
        setup.screen->primaryButton()->click();
        setup.settle();
        setup.screen->primaryButton()->click();
        setup.settle();
        QCOMPARE(setup.step(), QStringLiteral("complete"));
        // The weak pointer watches the controller without keeping it alive. Setup drops its own
        // shared pointer on the next line, so what remains is what the screen holds. From there
        // on, step() and any use of setup.controller would go through a null pointer.
        const std::weak_ptr<HostSetupController> finished = setup.controller;
        setup.controller.reset();
        setup.screen->findChild<QPushButton *>(QStringLiteral("HostCompletionAdd"))->click();
        setup.settle();
        QCOMPARE(setup.moves, QStringList{QStringLiteral("go /host/setup?purpose=add")});
        // The screen let go of the finished flow, so the next request builds a new one.
        QVERIFY(finished.expired());
    }

    // The step column is where the flow still stands after the press. The recorded move does not
    // replace the screen, so the add flow stays at "location" and the change of mode at
    // "authorize". A first setup on its welcome step has nowhere to go back to, so it expects no
    // move at all.
    void cancellingLeavesOrStays_data()
    {
        QTest::addColumn<HostSetupPurpose>("purpose");
        QTest::addColumn<QStringList>("moves");
        QTest::addColumn<QString>("stepAfter");
        QTest::newRow("add a player") << HostSetupPurpose::addDevice << QStringList{"go /host"} << "location";
        QTest::newRow("change the mode") << HostSetupPurpose::changeMode << QStringList{"go /host"} << "authorize";
        QTest::newRow("first setup on the welcome step")
            << HostSetupPurpose::initial << QStringList{} << "welcome";
    }
    void cancellingLeavesOrStays()
    {
        QFETCH(HostSetupPurpose, purpose);
        QFETCH(QStringList, moves);
        QFETCH(QString, stepAfter);
        const bool first = purpose == HostSetupPurpose::initial;
        // Each purpose gets the host it makes sense on: the first setup an unconfigured one, the
        // others a running one. An account is signed in for adding a player alone, which is why
        // that row starts at "location" and not at the sign-in.
        Setup setup(first ? snapshotWith(HostSurfaceUnconfigured{}) : multiHostWithBar(), purpose,
                    purpose == HostSetupPurpose::addDevice ? std::optional(account()) : std::nullopt);
        QVERIFY(setup.screen->cancelButton()->isVisible());
        setup.screen->cancelButton()->click();
        setup.settle();
        QCOMPARE(setup.moves, moves);
        QCOMPARE(setup.step(), stepAfter);
    }

    // A change of mode asks for a fresh sign-in as its first step, so there is no step before it
    // and no back button. The second half tests a refusal: no sign-in answer is scripted, and the
    // flow reports that the sign-in was denied.
    void theChangeModeSignInHasNoBack()
    {
        Setup setup(multiHostWithBar(), HostSetupPurpose::changeMode);
        QCOMPARE(setup.step(), QStringLiteral("authorize"));
        QCOMPARE(setup.screen->titleLabel()->text(), QStringLiteral("Sign in again to change setup"));
        QVERIFY(!setup.screen->backButton());
        QVERIFY(setup.panel<HostCredentialsStep>().findChild<QLabel *>());

        // A refused sign-in keeps what was typed and says why.
        auto &credentials = setup.panel<HostCredentialsStep>();
        credentials.emailField()->setText(QStringLiteral("staff@example.com"));
        credentials.passwordField()->setText(QStringLiteral("wrong"));
        credentials.passwordField()->setFocus();
        // Return in the password field has to submit the form just like the button. The focus is
        // set first so that the key press resembles real typing.
        QTest::keyClick(credentials.passwordField(), Qt::Key_Return);
        setup.settle();
        QVERIFY(setup.screen->issueBanner());
        QCOMPARE(setup.screen->issueBanner()->textLabel()->text(),
                 QStringLiteral("Sign-in was denied. Check the account and its setup permission."));
        // The panel is asked for again, because the refused sign-in may have redrawn it and the
        // earlier reference cannot be relied on.
        QCOMPARE(setup.panel<HostCredentialsStep>().emailField()->text(), QStringLiteral("staff@example.com"));
    }

    // Adding a player with no account signed in opens the sign-in, which has no step before it:
    // the first setup's welcome is not this host's.
    void addingAPlayerSignedOutOpensTheSignIn_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("title");
        QTest::newRow("en") << AppLanguage::en << "Sign in to set up";
        QTest::newRow("vi") << AppLanguage::vi << "Đăng nhập để thiết lập";
    }
    void addingAPlayerSignedOutOpensTheSignIn()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, title);
        // The snapshot has a running player while nobody is signed in. This combination has to
        // open the sign-in and not the welcome page, which the search for HostWelcomeStep below
        // confirms for the whole screen.
        Setup setup(multiHostWithBar(), HostSetupPurpose::addDevice, std::nullopt, language);
        QCOMPARE(setup.step(), QStringLiteral("authorize"));
        QCOMPARE(setup.screen->titleLabel()->text(), title);
        QVERIFY(!setup.screen->backButton());
        QVERIFY(setup.screen->cancelButton()->isVisible());
        QVERIFY(!setup.screen->findChild<HostWelcomeStep *>());
        QVERIFY(!saveScreenshot(*setup.screen, u"host-setup-add-sign-in-" + languageCode(language)).isNull());

        setup.port.authenticateAnswer = account();
        auto &credentials = setup.panel<HostCredentialsStep>();
        credentials.emailField()->setText(QStringLiteral("staff@example.com"));
        credentials.passwordField()->setText(QStringLiteral("secret"));
        credentials.continueButton()->click();
        setup.settle();
        QCOMPARE(setup.step(), QStringLiteral("location"));
        // The missing back button belongs to the first step alone. After the sign-in the flow has
        // a step behind it, so the location step offers a way back.
        QVERIFY(setup.screen->backButton());
    }

    void aFinishedUpgradeLeavesByItself_data()
    {
        QTest::addColumn<std::optional<UsageMode>>("mode");
        QTest::addColumn<QString>("destination");
        // The value has to be wrapped, because Qt Test wants the type of each cell to be exactly
        // that of its column, here an optional and not the plain enum. The id "legacy/1" again
        // shows that the slash becomes "%2F" in the path.
        QTest::newRow("one player") << std::optional(UsageMode::single) << "/host/devices/legacy%2F1/channels";
        QTest::newRow("several players") << std::optional(UsageMode::multi) << "/host";
    }
    // An upgrade that resumes on its own has to leave the page without a press. The mode in the
    // snapshot decides where it goes: one player opens that player's channels, and several open
    // the player list.
    void aFinishedUpgradeLeavesByItself()
    {
        QFETCH(std::optional<UsageMode>, mode);
        QFETCH(QString, destination);
        Setup setup(snapshotWith(HostSurfaceUpgradeResuming{}, mode, 1));
        QCOMPARE(setup.step(), QStringLiteral("recovery"));
        // While it resumes on its own there is nothing to press and no way out, only the progress.
        QVERIFY(!setup.screen->primaryButton());
        QVERIFY(!setup.screen->cancelButton()->isVisible());
        QVERIFY(setup.screen->findChild<QLabel *>(QStringLiteral("HostRecoveryProgress")));
        // The answer is queued before the clock moves, since the recovery is started by time and
        // not by a button. Advancing by the controller's own delay constant keeps the test valid
        // if that delay changes.
        setup.port.recoveryAnswers.push_back(
            HostSetupCompletion{QStringLiteral("legacy/1"), QStringLiteral("Bar"), QStringLiteral("Lounge")});
        setup.time.advance(HostSetupController::kFirstUpgradeDelay);
        setup.settle();
        QCOMPARE(setup.port.calls.count(QStringLiteral("recoverProvisioning")), 1);
        QCOMPARE(setup.moves, QStringList{u"go " + destination});
        // A later state of the same flow does not leave twice.
        setup.controller->acknowledgeListenTest(true);
        setup.settle();
        QCOMPARE(setup.moves.size(), 1);
    }

    // Follows the pairing path from the code to the location step. Two conditions open the main
    // button: the approval from the dashboard and the tick that confirms somebody is at the
    // computer. The test checks that the approval alone is not enough.
    void thePairingCodeAndTheOnsiteConfirmation()
    {
        Setup setup(snapshotWith(HostSurfaceUnconfigured{}), HostSetupPurpose::initial, std::nullopt, AppLanguage::vi);
        setup.panel<HostWelcomeStep>().pairButton()->click();
        setup.settle();
        QCOMPARE(setup.step(), QStringLiteral("pairing"));
        auto &pairing = setup.panel<HostPairingStep>();
        QCOMPARE(pairing.codeLabel()->text(), QStringLiteral("CODE-1"));
        QCOMPARE(pairing.codeLabel()->accessibleName(), QStringLiteral("Mã ghép nối CODE-1"));
        // The code has to be selectable with the mouse so that it can be copied, and its
        // accessible name says what the code is for and not just its characters.
        QVERIFY(pairing.codeLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        QCOMPARE(pairing.statusLabel()->text(), QStringLiteral("Đang chờ bảng điều khiển được cấp quyền phê duyệt…"));
        QVERIFY(!pairing.onsiteBox());
        QCOMPARE(setup.screen->primaryButton()->text(), QStringLiteral("Tiếp tục đến địa điểm"));
        QVERIFY(!setup.screen->primaryButton()->isEnabled());

        HostAuthorization approved = account();
        approved.authorizationId = QStringLiteral("pairing-1");
        // The queued answer is taken at the next poll. Advancing the clock by exactly one poll
        // interval triggers that poll, so no real waiting is needed.
        setup.port.pollAnswers.push_back(HostPairingPollResult{HostPairingPollState::approved,
                                                               HostPairingApproval{approved, std::nullopt, std::nullopt}});
        setup.time.advance(HostSetupController::kPairingPollInterval);
        setup.settle();
        auto &approvedPanel = setup.panel<HostPairingStep>();
        // The two dots at the end are both expected: one belongs to the customer name "Saigon
        // Coffee Co." and the other ends the sentence.
        QCOMPARE(approvedPanel.statusLabel()->text(), QStringLiteral("Đã phê duyệt cho Saigon Coffee Co.."));
        QVERIFY(approvedPanel.onsiteBox());
        QVERIFY(!setup.screen->primaryButton()->isEnabled());
        approvedPanel.onsiteBox()->click();
        setup.settle();
        QVERIFY(setup.controller->state().pairingOnsiteConfirmed);
        QVERIFY(setup.screen->primaryButton()->isEnabled());
        setup.screen->primaryButton()->click();
        setup.settle();
        QCOMPARE(setup.step(), QStringLiteral("location"));
    }

    // The two rows lie on either side of the limit. With 1 player the mode can be changed to
    // one-player, and with 2 it cannot, so the page has to explain why.
    void oneModeNeedsExactlyOnePlayer_data()
    {
        QTest::addColumn<int>("players");
        QTest::addColumn<bool>("singleAllowed");
        QTest::newRow("one") << 1 << true;
        QTest::newRow("two") << 2 << false;
    }
    void oneModeNeedsExactlyOnePlayer()
    {
        QFETCH(int, players);
        QFETCH(bool, singleAllowed);
        Setup setup(snapshotWith(HostSurfaceRunning{}, UsageMode::multi, players), HostSetupPurpose::changeMode,
                    account());
        setup.port.authenticateAnswer = account();
        // The sign-in is carried out if the flow opens on it and skipped otherwise. The test is
        // about the mode step and holds either way, while the sign-in itself is covered by
        // theChangeModeSignInHasNoBack.
        if (setup.step() == u"authorize") {
            setup.panel<HostCredentialsStep>().emailField()->setText(QStringLiteral("staff@example.com"));
            setup.panel<HostCredentialsStep>().passwordField()->setText(QStringLiteral("secret"));
            setup.panel<HostCredentialsStep>().continueButton()->click();
            setup.settle();
        }
        QCOMPARE(setup.step(), QStringLiteral("mode"));
        auto *selector = setup.screen->findChild<HostUsageModeSelector *>();
        QVERIFY(selector);
        QCOMPARE(selector->option(UsageMode::single)->isEnabled(), singleAllowed);
        QVERIFY(selector->option(UsageMode::multi)->isEnabled());
        const auto *warning = setup.screen->findChild<QLabel *>(QStringLiteral("HostModeCountWarning"));
        // The warning exists exactly when the option is disabled, so a closed option is never left
        // without a reason and an open one carries no warning. The text is checked for the row of
        // 2, whose number it quotes.
        QCOMPARE(warning != nullptr, !singleAllowed);
        if (warning)
            QCOMPARE(warning->text(), QStringLiteral("One-player mode needs exactly one player. This computer has 2."));
        if (singleAllowed) {
            selector->option(UsageMode::single)->click();
            setup.settle();
            QCOMPARE(setup.controller->state().selectedUsageMode, UsageMode::single);
            setup.screen->primaryButton()->click();
            setup.settle();
            QCOMPARE(setup.step(), QStringLiteral("review"));
            // The review names the old mode first and the new one second, so the user sees the
            // direction of the change before applying it.
            QCOMPARE(setup.screen->findChild<QLabel *>(QStringLiteral("HostModeChange"))->text(),
                     QStringLiteral("Multiple players on this computer to One player"));
            QCOMPARE(setup.screen->primaryButton()->text(), QStringLiteral("Apply usage mode"));
        }
    }

    // The flow starts in English and switches while the page is open. The title, the buttons, the
    // panel and the progress have to change on the same screen, with no navigation and no new
    // controller.
    void aNewLanguageRedrawsTheStep()
    {
        Setup setup(snapshotWith(HostSurfaceUnconfigured{}));
        await(setup.locale.setLanguage(AppLanguage::vi));
        setup.settle();
        QCOMPARE(setup.screen->titleLabel()->text(), QStringLiteral("Phát nhạc trên máy tính này"));
        QCOMPARE(setup.screen->cancelButton()->text(), QStringLiteral("Hủy thiết lập"));
        QCOMPARE(setup.panel<HostWelcomeStep>().signInButton()->text(), QStringLiteral("Đăng nhập để thiết lập"));
        QCOMPARE(setup.screen->progress()->accessibleName(), QStringLiteral("Bước 1/2: Cấp quyền"));
    }

    // Recovery returns the player "dev-bar", which is also the recorded owner of output 0. That
    // output therefore counts as this player's own: it can be chosen and shows its detail,
    // "Default output", where the add flow shows "In use by Bar" for the same list.
    void aRecoveredPlayerKeepsItsOwnOutputChoosable()
    {
        Setup setup(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning}, UsageMode::single, 1));
        setup.port.recoveryAnswers.push_back(
            HostSetupCompletion{QStringLiteral("dev-bar"), QStringLiteral("Bar"), QStringLiteral("Lounge")});
        setup.port.outputs = twoSinksOneTaken();
        setup.screen->primaryButton()->click();
        setup.settle();
        QCOMPARE(setup.step(), QStringLiteral("output"));
        // The hint is read from the first label found in the panel, so adding a label ahead of it
        // in the panel would change what this check sees.
        QVERIFY(setup.screen->panel()->findChild<QLabel *>()->text().startsWith(u"Choose an output for this player."));
        auto *model = qobject_cast<QStandardItemModel *>(setup.picker().outputBox()->model());
        QVERIFY(model->item(0)->isEnabled());
        QCOMPARE(setup.picker().outputBox()->itemText(0), QStringLiteral("Built-in Audio Analog Stereo · Default output"));
        // A first setup of one player shows the output step as its second and last segment.
        QCOMPARE(setup.controller->state().selectedUsageMode, UsageMode::single);
        QCOMPARE(setup.screen->progress()->labels().size(), 2);
        QCOMPARE(setup.screen->progress()->position(), 2);
    }

    // Each row pairs an issue with its exact text in both languages. The rows are written by hand
    // and nothing walks through the enum, so a new issue needs a row here to be tested.
    void everyIssueReadsInBothLanguages_data()
    {
        QTest::addColumn<HostSetupIssue>("issue");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("vietnamese");
        QTest::newRow("authenticationDenied")
            << HostSetupIssue::authenticationDenied
            << "Sign-in was denied. Check the account and its setup permission."
            << "Đăng nhập bị từ chối. Kiểm tra tài khoản và quyền thiết lập.";
        QTest::newRow("networkUnavailable") << HostSetupIssue::networkUnavailable
                                            << "Network error. Nothing was changed." << "Lỗi mạng. Không có gì thay đổi.";
        QTest::newRow("rateLimited") << HostSetupIssue::rateLimited
                                     << "Too many setup attempts. Wait up to 10 minutes, then try again."
                                     << "Quá nhiều lần thử thiết lập. Hãy chờ tối đa 10 phút rồi thử lại.";
        QTest::newRow("quotaExceeded") << HostSetupIssue::quotaExceeded
                                       << "This zone is full. Choose another zone, or remove a player first."
                                       << "Khu vực này đã đầy. Hãy chọn khu vực khác hoặc xóa bớt một bộ phát.";
        QTest::newRow("outputUnavailable") << HostSetupIssue::outputUnavailable
                                           << "That output is gone or in use. Choose another one."
                                           << "Ngõ ra đó không còn hoặc đang được dùng. Hãy chọn ngõ ra khác.";
        QTest::newRow("recoveryRequired") << HostSetupIssue::recoveryRequired << "Finish the unfinished setup first."
                                          << "Hãy hoàn tất lần thiết lập còn dở trước.";
        QTest::newRow("customerMismatch")
            << HostSetupIssue::customerMismatch
            << "This account belongs to a different customer. Existing players were not changed."
            << "Tài khoản này thuộc khách hàng khác. Các bộ phát hiện có không bị thay đổi.";
        QTest::newRow("unsupported") << HostSetupIssue::unsupported
                                     << "This server cannot complete this setup. Contact support."
                                     << "Máy chủ không thực hiện được thiết lập này. Hãy liên hệ hỗ trợ.";
        QTest::newRow("pairingExpired") << HostSetupIssue::pairingExpired
                                        << "This pairing code expired. Request a new code."
                                        << "Mã ghép nối đã hết hạn. Hãy yêu cầu mã mới.";
        QTest::newRow("selectUsageMode") << HostSetupIssue::selectUsageMode
                                         << "Choose one-player or multiple-player mode."
                                         << "Chọn chế độ một bộ phát hoặc nhiều bộ phát.";
        QTest::newRow("selectLocation") << HostSetupIssue::selectLocation << "Choose an authorized branch and zone."
                                        << "Chọn chi nhánh và khu vực được cấp quyền.";
        QTest::newRow("enterDeviceName") << HostSetupIssue::enterDeviceName << "Enter a player name."
                                         << "Nhập tên bộ phát.";
        QTest::newRow("singleRequiresOneDevice")
            << HostSetupIssue::singleRequiresOneDevice
            << "Single mode is available only when exactly one player remains configured."
            << "Chế độ một bộ phát chỉ khả dụng khi còn đúng một bộ phát được cấu hình.";
        QTest::newRow("unknown") << HostSetupIssue::unknown
                                 << "Setup failed. Try again, or contact support if it keeps failing."
                                 << "Thiết lập thất bại. Hãy thử lại, hoặc liên hệ hỗ trợ nếu vẫn lỗi.";
    }
    void everyIssueReadsInBothLanguages()
    {
        QFETCH(HostSetupIssue, issue);
        QFETCH(QString, english);
        QFETCH(QString, vietnamese);
        // The banner is built directly, without a screen or a controller, so these rows test the
        // texts alone. In English the accessible name must equal the visible text, so a screen
        // reader announces the same message.
        const SetupIssueBanner en(AppLocalizations(AppLanguage::en), issue);
        const SetupIssueBanner vi(AppLocalizations(AppLanguage::vi), issue);
        QCOMPARE(en.textLabel()->text(), english);
        QCOMPARE(en.accessibleName(), english);
        QCOMPARE(vi.textLabel()->text(), vietnamese);
    }

    // Covers the recovery page by its cause. An empty primary text means that the page has no main
    // button, and the cancellable column says whether the user may leave. A damaged manifest, a
    // carried-over player and a running upgrade hold the user on the page; the provisioning and
    // routing cases let them go.
    void recoveryPagesByCase_data()
    {
        QTest::addColumn<HostSurface>("surface");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<bool>("cancellable");
        // Each value is converted to HostSurface because the column has that type; the plain
        // struct would not match it and Qt Test would reject the row.
        QTest::newRow("damaged manifest") << HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::manifest})
                                          << "Restore this computer's setup" << "Try again" << false;
        QTest::newRow("carried-over player")
            << HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::upgrade}) << "Recover registration"
            << "Verify existing player" << false;
        QTest::newRow("provisioning") << HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning})
                                      << "Recover registration" << "Recover registration" << true;
        QTest::newRow("routing") << HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::routing})
                                 << "Recover registration" << "Recover registration" << true;
        QTest::newRow("unreadable setup draft")
            << HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning,
                                                       HostSetupLeftover{HostSetupLeftover::Draft::damaged}})
            << "Unfinished setup cannot be read" << "Set aside unfinished setup" << true;
        // Here the draft is missing but the registration record exists, the reverse of a draft
        // without its record. There is nothing left to finish it from, so the page offers to set
        // it aside, as for a damaged draft.
        QTest::newRow("record without its draft")
            << HostSurface(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning,
                                                       HostSetupLeftover{HostSetupLeftover::Draft::none, true}})
            << "Unfinished setup cannot be finished" << "Set aside unfinished setup" << true;
        QTest::newRow("upgrade resuming") << HostSurface(HostSurfaceUpgradeResuming{}) << "Finishing the upgrade"
                                          << QString() << false;
    }
    void recoveryPagesByCase()
    {
        QFETCH(HostSurface, surface);
        QFETCH(QString, title);
        QFETCH(QString, primary);
        QFETCH(bool, cancellable);
        Setup setup(snapshotWith(surface, UsageMode::multi, 1));
        QCOMPARE(setup.step(), QStringLiteral("recovery"));
        QCOMPARE(setup.screen->titleLabel()->text(), title);
        // The button can be missing, so its absence is turned into an empty string and compared
        // with the row. A row that expects a button and finds none fails with both texts shown
        // instead of crashing.
        QCOMPARE(setup.screen->primaryButton() ? setup.screen->primaryButton()->text() : QString(), primary);
        QVERIFY(!setup.screen->backButton());
        QCOMPARE(setup.screen->cancelButton()->isVisible(), cancellable);
        QCOMPARE(setup.screen->progress()->position(), 1);
    }

    // The page of a setup whose draft cannot be read says so and offers only to set it aside; then
    // the first setup starts again, or, with players set up, the player list opens.
    void settingAsideAnUnreadableSetupFromThePage_data()
    {
        QTest::addColumn<int>("players");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QStringList>("moves");
        QTest::newRow("no players") << 0 << QStringLiteral("welcome") << QStringList();
        // The step is "welcome" in this row too, because the set-aside resets the flow before it
        // leaves. What separates the rows is the move: with players set up, the user is taken to
        // their list.
        QTest::newRow("players set up") << 1 << QStringLiteral("welcome") << QStringList{QStringLiteral("go /host")};
    }
    void settingAsideAnUnreadableSetupFromThePage()
    {
        QFETCH(int, players);
        QFETCH(QString, step);
        QFETCH(QStringList, moves);
        // A host without players has no usage mode yet, so the mode is left empty for 0 and is
        // multi for 1. The same pair is used before and after the press, so the set-aside changes
        // the surface and nothing else.
        const std::optional<UsageMode> mode = players ? std::optional(UsageMode::multi) : std::nullopt;
        Setup setup(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning,
                                                             HostSetupLeftover{HostSetupLeftover::Draft::damaged}},
                                 mode, players),
                    HostSetupPurpose::initial, std::nullopt, AppLanguage::vi);
        QCOMPARE(setup.screen->titleLabel()->text(), QStringLiteral("Không đọc được lần thiết lập còn dở"));
        QCOMPARE(setup.screen->primaryButton()->text(), QStringLiteral("Gác lại thiết lập còn dở"));
        auto *text = setup.screen->panel()->findChild<QLabel *>(QStringLiteral("HostRecoveryText"));
        QVERIFY(text);
        QCOMPARE(text->text(), QStringLiteral("Bản ghi của lần thiết lập còn dở bị hỏng nên không thể hoàn tất. Hãy gác "
                                              "lại để thêm lại bộ phát."));

        // This is the host's state as the port reports it after the set-aside: running if there
        // are players, unconfigured if there are none. It has to be scripted before the press,
        // which asks for it.
        setup.port.setAsideAnswer = snapshotWith(players ? HostSurface(HostSurfaceRunning{})
                                                         : HostSurface(HostSurfaceUnconfigured{}),
                                                 mode, players);
        setup.screen->primaryButton()->click();
        setup.settle();
        // The complete list of calls is compared, so the test also fails if the page tries to
        // recover the setup or contacts the port for anything else along the way.
        QCOMPARE(setup.port.calls, QStringList{QStringLiteral("setAsideUnfinishedSetup")});
        QCOMPARE(setup.step(), step);
        QCOMPARE(setup.moves, moves);
    }

    // The page says what the unfinished setup left, names the player the service already made (as
    // authorized) so that staff can remove it in the dashboard, and says that a copy is kept.
    void theRecoveryPageSaysWhatTheSetupLeft_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<HostSetupLeftover>("leftover");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("registered");
        QTest::addColumn<QString>("kept");
        const QString keptEn = QStringLiteral("A copy of everything it left stays on this computer for support.");
        const QString keptVi = QStringLiteral("Một bản sao của mọi thứ còn lại vẫn được giữ trên máy này cho bộ phận "
                                              "hỗ trợ.");
        QTest::newRow("damaged draft, registered player")
            << AppLanguage::en << registeredLeftover()
            << "The record of the unfinished setup is damaged, so that setup cannot be finished. Set it aside to add "
               "the player again."
            << "The service already created the player \u201CTerrace\u201D in \u201CGarden\u201D. If you do not need it, "
               "remove it in the QAVI dashboard. Setting up this name in this zone again takes it over."
            << keptEn;
        QTest::newRow("record only, registered player, vi")
            << AppLanguage::vi << registeredLeftover(HostSetupLeftover::Draft::none)
            << "Lần thiết lập còn dở chỉ để lại phần đăng ký trên máy này, không còn thông tin bộ phát, nên không thể "
               "hoàn tất. Hãy gác lại để thêm lại bộ phát."
            << "Dịch vụ đã tạo bộ phát \u201CTerrace\u201D tại khu vực \u201CGarden\u201D. Nếu không cần, hãy xoá bộ phát "
               "này trên bảng điều khiển QAVI. Thiết lập lại với đúng tên và khu vực này sẽ dùng tiếp bộ phát đó."
            << keptVi;
        QTest::newRow("draft only")
            << AppLanguage::en << HostSetupLeftover{HostSetupLeftover::Draft::readable, false}
            << "An unfinished setup left the details of the player on this computer, but not its registration, so "
               "that setup cannot be finished. Set it aside to add the player again."
            << QString() << keptEn;
        QTest::newRow("recovery failed, vi")
            << AppLanguage::vi << HostSetupLeftover{HostSetupLeftover::Draft::readable, true}
            << "Không thể hoàn tất lần thiết lập còn dở với dịch vụ. Hãy gác lại để thêm lại bộ phát." << QString()
            << keptVi;
        // The recovery's one reason: the service no longer has the player, so there is nothing to
        // remove in the dashboard or to take over.
        HostSetupLeftover removed = registeredLeftover(HostSetupLeftover::Draft::readable);
        removed.registered->removedAtService = true;
        QTest::newRow("recovery failed, its player removed at the service")
            << AppLanguage::en << removed
            << "The service no longer has the player \u201CTerrace\u201D that the unfinished setup made, so that "
               "setup cannot be finished. Set it aside to add the player again."
            << QString() << keptEn;
        QTest::newRow("recovery failed, its player removed at the service, vi")
            << AppLanguage::vi << removed
            << "Dịch vụ không còn bộ phát \u201CTerrace\u201D mà lần thiết lập còn dở đã tạo, nên không thể hoàn tất "
               "lần thiết lập đó. Hãy gác lại để thêm lại bộ phát."
            << QString() << keptVi;
    }
    void theRecoveryPageSaysWhatTheSetupLeft()
    {
        QFETCH(AppLanguage, language);
        QFETCH(HostSetupLeftover, leftover);
        QFETCH(QString, text);
        QFETCH(QString, registered);
        QFETCH(QString, kept);
        Setup setup(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning, leftover},
                                 UsageMode::multi, 1),
                    HostSetupPurpose::initial, std::nullopt, language);
        QCOMPARE(setup.step(), QStringLiteral("recovery"));
        auto *body = setup.screen->panel()->findChild<QLabel *>(QStringLiteral("HostRecoveryText"));
        QVERIFY(body);
        QCOMPARE(body->text(), text);
        auto *player = setup.screen->panel()->findChild<HostTintedBox *>(QStringLiteral("HostRecoveryRegisteredPlayer"));
        // The box may be missing, and then the comparison uses an empty string to match a row
        // without a registered text. The notice further down is required, so it is checked for
        // null before it is read.
        QCOMPARE(player ? player->textLabel()->text() : QString(), registered);
        auto *copy = setup.screen->panel()->findChild<HostTintedBox *>(QStringLiteral("HostRecoveryKeptNotice"));
        QVERIFY(copy);
        QCOMPARE(copy->textLabel()->text(), kept);
        // Screenshots are taken for the rows with a known player. The name tells removed and still
        // registered apart and ends with the language, so the four rows write four different
        // files.
        if (leftover.registered) {
            const QString name = leftover.registered->removedAtService
                                     ? QStringLiteral("host-setup-leftover-removed-")
                                     : QStringLiteral("host-setup-leftover-registered-");
            QVERIFY(!saveScreenshot(*setup.screen, name + languageCode(language)).isNull());
        }
    }

    // After a failed try that may pass, the page offers "Recover registration" again as its primary
    // and says why the try failed; the set-aside is the other choice, and the page says before its
    // press that the player the service made stays there and how to remove it. No copy notice: the
    // set-aside is not what the page leads to.
    void theRecoveryPageAfterAFailureThatMayPassOffersItAgain_data()
    {
        QTest::addColumn<AppLanguage>("language");
        // The reason is passed as an int because its enum is not declared as a metatype at the top
        // of this test. The body converts it back before it goes into the leftover.
        QTest::addColumn<int>("retry");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("warning");
        const QString staysEn = QStringLiteral(
            "If you set this setup aside instead, the player \u201CTerrace\u201D that the service already created in "
            "\u201CGarden\u201D stays registered there. If you do not need it, remove it in the QAVI dashboard. Setting "
            "up this name in this zone again takes it over.");
        const QString staysVi = QStringLiteral(
            "Nếu gác lại thiết lập này, bộ phát \u201CTerrace\u201D mà dịch vụ đã tạo tại khu vực \u201CGarden\u201D vẫn "
            "còn đăng ký trên dịch vụ. Nếu không cần, hãy xoá bộ phát này trên bảng điều khiển QAVI. Thiết lập lại "
            "với đúng tên và khu vực này sẽ dùng tiếp bộ phát đó.");
        QTest::newRow("refused")
            << AppLanguage::en << int(HostRecoveryRetry::refused) << true
            << "The service turned this try down, but did not say that the player was removed. This usually passes "
               "by itself. Try again in a moment."
            << staysEn;
        QTest::newRow("refused, vi")
            << AppLanguage::vi << int(HostRecoveryRetry::refused) << true
            << "Dịch vụ đã từ chối lần thử này nhưng không cho biết bộ phát đã bị xoá. Việc này thường tự hết. Hãy "
               "thử lại sau giây lát."
            << staysVi;
        QTest::newRow("unreachable, vi")
            << AppLanguage::vi << int(HostRecoveryRetry::unreachable) << true
            << "Không kết nối được với dịch vụ. Hãy kiểm tra kết nối internet trên máy này rồi thử lại." << staysVi;
        QTest::newRow("output missing")
            << AppLanguage::en << int(HostRecoveryRetry::outputMissing) << true
            << "The audio output chosen for this player is not connected. Connect it, then try again." << staysEn;
        // Without a known player the warning cannot name one or point to the dashboard. It says
        // instead what happens if the service did make the player: the same name and zone take it
        // over.
        QTest::newRow("failed otherwise, no player known to be made")
            << AppLanguage::en << int(HostRecoveryRetry::failed) << false
            << "This try did not finish. Try again in a moment, or contact support if it keeps failing."
            << "If you set this setup aside instead, you add the player again. Should the service have made it "
               "already, a setup under the same name and zone takes it over.";
        QTest::newRow("failed otherwise, no player known to be made, vi")
            << AppLanguage::vi << int(HostRecoveryRetry::failed) << false
            << "Lần thử này chưa hoàn tất. Hãy thử lại sau giây lát, hoặc liên hệ hỗ trợ nếu vẫn lỗi."
            << "Nếu gác lại thiết lập này, bạn sẽ thêm lại bộ phát. Nếu dịch vụ đã tạo bộ phát đó, thiết lập lại với "
               "đúng tên và khu vực sẽ dùng tiếp bộ phát đó.";
    }
    void theRecoveryPageAfterAFailureThatMayPassOffersItAgain()
    {
        QFETCH(AppLanguage, language);
        QFETCH(int, retry);
        QFETCH(bool, registered);
        QFETCH(QString, failure);
        QFETCH(QString, warning);
        // Both kinds have a readable draft and a registration record, which is what makes another
        // try possible. They differ in whether the player made by the service is known, and the
        // retry reason is added to either.
        HostSetupLeftover leftover = registered ? registeredLeftover(HostSetupLeftover::Draft::readable)
                                                : HostSetupLeftover{HostSetupLeftover::Draft::readable, true};
        leftover.retry = HostRecoveryRetry(retry);
        Setup setup(snapshotWith(HostSurfaceRecoveryRequired{HostRecoveryReason::provisioning, leftover},
                                 UsageMode::multi, 1),
                    HostSetupPurpose::initial, std::nullopt, language);
        // The fixed labels are picked with the locale of the running screen, so one body serves
        // both languages. The texts that differ by row come from the data.
        const AppLocalizations l10n = setup.locale.localizations();
        QCOMPARE(setup.step(), QStringLiteral("recovery"));
        QCOMPARE(setup.screen->titleLabel()->text(), l10n.pick(u"Recover registration", u"Khôi phục đăng ký"));
        QCOMPARE(setup.screen->primaryButton()->accessibleName(),
                 l10n.pick(u"Recover registration", u"Khôi phục đăng ký"));
        QVERIFY(setup.screen->secondaryButton());
        QCOMPARE(setup.screen->secondaryButton()->text(),
                 l10n.pick(u"Set aside unfinished setup", u"Gác lại thiết lập còn dở"));
        QVERIFY(setup.screen->cancelButton()->isVisible());
        // The reason for the failed try has its own box inside the panel. The general issue banner
        // has to stay away, or the page would report the same failure twice.
        QVERIFY(!setup.screen->issueBanner());
        QWidget *panel = setup.screen->panel();
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("HostRecoveryText"))->text(),
                 l10n.pick(u"The app continues the unfinished setup. It does not create a new player.",
                           u"Ứng dụng sẽ tiếp tục lần thiết lập còn dở. Không tạo bộ phát mới."));
        auto *failed = panel->findChild<HostTintedBox *>(QStringLiteral("HostRecoveryFailure"));
        QVERIFY(failed);
        QCOMPARE(failed->textLabel()->text(), failure);
        auto *stays = panel->findChild<HostTintedBox *>(QStringLiteral("HostRecoverySetAsideWarning"));
        QVERIFY(stays);
        QCOMPARE(stays->textLabel()->text(), warning);
        QVERIFY(!panel->findChild<HostTintedBox *>(QStringLiteral("HostRecoveryKeptNotice")));
        QVERIFY(!panel->findChild<HostTintedBox *>(QStringLiteral("HostRecoveryRegisteredPlayer")));
        // The keys start on the recovery, never on the set-aside.
        setup.settle();
        // Pressing Enter or Space right after the page opens must repeat the harmless choice, not
        // give up the setup. The cast makes both sides the same pointer type, which QCOMPARE
        // needs.
        QCOMPARE(setup.screen->focusWidget(), static_cast<QWidget *>(setup.screen->primaryButton()));
        if (retry == int(HostRecoveryRetry::refused))
            QVERIFY(!saveScreenshot(*setup.screen, u"host-setup-recovery-refused-" + languageCode(language)).isNull());

        // The primary tries the recovery again; the other choice sets the setup aside.
        setup.screen->primaryButton()->click();
        setup.settle();
        QCOMPARE(setup.port.calls.filter(QStringLiteral("recoverProvisioning")).size(), qsizetype(1));
        setup.screen->secondaryButton()->click();
        setup.settle();
        QCOMPARE(setup.port.calls.filter(QStringLiteral("setAsideUnfinishedSetup")).size(), qsizetype(1));
    }

    // Compares an authorization that fixes the zone and the name with one that leaves both open.
    // The fixed one locks the drop-down, makes the name read-only and shows a hint, so staff can
    // see why they cannot edit the values.
    void theLocationStepFollowsTheAuthorization()
    {
        HostAuthorization fixed = account(3, 3);
        fixed.fixedLocationId = QStringLiteral("zone-2");
        fixed.fixedDeviceName = QStringLiteral("Quầy chính");
        Setup setup(multiHostWithBar(), HostSetupPurpose::addDevice, fixed);
        auto &location = setup.panel<HostLocationStep>();
        QVERIFY(!location.locationBox()->isEnabled());
        QVERIFY(location.nameField()->isReadOnly());
        QVERIFY(location.findChild<QLabel *>(QStringLiteral("HostDeviceNameHint"))->isVisible());
        QVERIFY(location.findChild<QWidget *>(QStringLiteral("HostReadOnlyMode")));

        // A second complete Setup lives beside the first one. Each has its own port, clock and
        // folder, so the choices made here do not touch the locked flow above.
        Setup open(multiHostWithBar(), HostSetupPurpose::addDevice, account(1, 5));
        auto &choice = open.panel<HostLocationStep>();
        QVERIFY(choice.locationBox()->isEnabled());
        QCOMPARE(choice.locationBox()->itemText(1), QStringLiteral("District 1 · Garden"));
        // There is no count to show before a zone is chosen. After the choice it is built from the
        // two numbers of the account: account(1, 5) gives "1/5 players registered" for Lounge.
        QVERIFY(choice.countLabel()->isHidden());
        Q_EMIT choice.locationBox()->activated(0);
        open.settle();
        QCOMPARE(choice.countLabel()->text(), QStringLiteral("1/5 players registered"));
        // The tone is a dynamic property of the label and stands for its colour, so the test does
        // not depend on the colours of a theme.
        QCOMPARE(choice.countLabel()->property("tone").toString(), QStringLiteral("muted"));
        // A full zone is shown in the warning colour, and the button stays usable.
        Q_EMIT choice.locationBox()->activated(1);
        open.settle();
        // The addresses are compared to show that a new choice updates the same panel. Were it
        // rebuilt, the text typed in the name field and the focus would be at risk, and references
        // kept across settle() would dangle.
        QCOMPARE(&open.panel<HostLocationStep>(), &choice);
        QCOMPARE(choice.countLabel()->text(), QStringLiteral("3/3 players registered"));
        QCOMPARE(choice.countLabel()->property("tone").toString(), QStringLiteral("warning"));
        QVERIFY(choice.continueButton()->isEnabled());
    }

    // An output the host lists carries no detail of its own: a free one reads as its label alone,
    // without a separator; one in use by another player names that player.
    void outputOptionsReadAsLabelAndStatus_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free, as listed") << QString() << QString() << QStringLiteral("USB Audio Speakers");
        QTest::newRow("free, with a detail") << QStringLiteral("USB") << QString()
                                             << QStringLiteral("USB Audio Speakers · USB");
        QTest::newRow("the player's own, as listed") << QString() << QStringLiteral("patio")
                                                     << QStringLiteral("USB Audio Speakers");
        QTest::newRow("in use by another player") << QString() << QStringLiteral("bar")
                                                  << QStringLiteral("USB Audio Speakers · In use by Bar");
    }
    void outputOptionsReadAsLabelAndStatus()
    {
        QFETCH(QString, detail);
        QFETCH(QString, owner);
        QFETCH(QString, expected);
        HostAudioEndpoint endpoint;
        endpoint.selectionToken = QStringLiteral("output-selection-1");
        endpoint.label = QStringLiteral("USB Audio Speakers");
        endpoint.detail = detail;
        if (!owner.isEmpty()) {
            endpoint.ownerDeviceId = owner;
            endpoint.ownerDeviceName = owner == u"bar" ? QStringLiteral("Bar") : QStringLiteral("Patio");
        }
        // The text is made by a static function from the endpoint and the id of the current
        // player, so it can be tested without building the controls. The last argument decides
        // whether an owner counts as another player.
        QCOMPARE(OutputSelectionFields::optionText(AppLocalizations(AppLanguage::en), endpoint, QStringLiteral("patio")),
                 expected);
    }

    // A pairing approval with a fixed location in one-player mode: no name field, so the hint says
    // under the locked drop-down why it cannot be changed.
    void aPairedSinglePlayerExplainsItsLockedLocation_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("hintText");
        QTest::newRow("en") << AppLanguage::en << "The dashboard selected this value. It is read-only in the app.";
        QTest::newRow("vi") << AppLanguage::vi
                            << "Bảng điều khiển đã chọn giá trị này. Không thể sửa trong ứng dụng.";
    }
    void aPairedSinglePlayerExplainsItsLockedLocation()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, hintText);
        Setup setup(snapshotWith(HostSurfaceUnconfigured{}), HostSetupPurpose::initial, std::nullopt, language);
        // The pairing is started on the controller directly, since the button on the welcome page
        // is covered by another test. The wait for it to begin comes first, so that the clock
        // below meets a poll that is already planned.
        await(setup.controller->beginPairing());
        HostAuthorization approved = account();
        approved.authorizationId = QStringLiteral("pairing-1");
        approved.fixedLocationId = QStringLiteral("zone-2");
        // The approval names the zone twice, in the authorization and next to it. The name is left
        // empty in both, which gives the case under test: a locked location without a name given
        // by the dashboard.
        setup.port.pollAnswers.push_back(HostPairingPollResult{
            HostPairingPollState::approved, HostPairingApproval{approved, QStringLiteral("zone-2"), std::nullopt}});
        setup.time.advance(2s);
        setup.settle();
        setup.controller->confirmPairingOnsite(true);
        setup.settle();
        setup.screen->primaryButton()->click();
        setup.settle();
        QCOMPARE(setup.step(), QStringLiteral("location"));
        // Nobody has chosen a mode on this path, and the first setup stands at one player. That is
        // why the name field is hidden and the hint has to explain the drop-down instead.
        QCOMPARE(setup.controller->state().selectedUsageMode, UsageMode::single);

        auto &location = setup.panel<HostLocationStep>();
        QVERIFY(!location.locationBox()->isEnabled());
        QVERIFY(!location.nameField()->isVisible());
        auto *hint = location.findChild<QLabel *>(QStringLiteral("HostDeviceNameHint"));
        QVERIFY(hint);
        QVERIFY(hint->isVisible());
        QCOMPARE(hint->text(), hintText);
        // Right under the drop-down it explains.
        const QRect box = location.locationBox()->geometry();
        QVERIFY(hint->geometry().top() >= box.bottom());
        QVERIFY(hint->geometry().top() - box.bottom() <= 16);
        QVERIFY(!saveScreenshot(*setup.screen, u"host-setup-single-fixed-location-" + languageCode(language)).isNull());
    }

    // With no outputs in the input, the widget builds a notice and none of its controls, so their
    // accessors return null. The callbacks can be left empty because there is nothing that could
    // call them. Code that uses these accessors has to allow for null.
    void anEmptyOutputListShowsOnlyTheNotice()
    {
        const OutputSelectionFields fields(AppLocalizations(AppLanguage::vi), OutputSelectionInput{}, {}, {}, {});
        QVERIFY(fields.emptyNotice());
        QCOMPARE(fields.emptyNotice()->textLabel()->text(),
                 QStringLiteral("Không có ngõ ra âm thanh nào trống. Hãy kết nối hoặc giải phóng từ bộ phát khác."));
        QVERIFY(!fields.outputBox());
        QVERIFY(!fields.testButton());
        QVERIFY(!fields.heardBox());
    }

    // Tests both sides of the width limit: at 640 the card is still a row, and one pixel less
    // makes it stack. The card is shown first, because Qt holds back resize events for a widget
    // that is hidden.
    void theBindingCardStacksBelow640()
    {
        DeviceBindingSummary card(AppLocalizations(AppLanguage::en), QStringLiteral("Lounge"), QStringLiteral("Bar"),
                                  QStringLiteral("Speakers"));
        card.resize(640, 120);
        card.show();
        QVERIFY(card.isRow());
        card.resize(639, 200);
        QCoreApplication::processEvents();
        QVERIFY(!card.isRow());
    }

    // The purpose comes from the query of the address: "add" and "mode" choose their flows, and no
    // query means the first setup. The completion page relies on this when it goes to
    // "/host/setup?purpose=add".
    void thePageFunctionReadsThePurpose_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<HostSetupPurpose>("purpose");
        QTest::newRow("plain") << "/host/setup" << HostSetupPurpose::initial;
        QTest::newRow("add") << "/host/setup?purpose=add" << HostSetupPurpose::addDevice;
        QTest::newRow("mode") << "/host/setup?purpose=mode" << HostSetupPurpose::changeMode;
    }
    void thePageFunctionReadsThePurpose()
    {
        QFETCH(QString, location);
        QFETCH(HostSetupPurpose, purpose);
        ManualTime time;
        // The objects are declared so that the page is destroyed before the providers, the port
        // and the clock it uses. The unique pointer owns the page here, where in the app a parent
        // widget would.
        ScriptedHostPort port(time, multiHostWithBar());
        HostPresentationProviders providers(port, time);
        auto match = matchLocation(location);
        QVERIFY(match);
        // The host's router hands its pages the whole location, query included.
        match->location = location;
        // The page is built without a locale and with empty navigation callbacks. This is enough
        // for reading the purpose, but pressing a button that navigates would need real callbacks.
        std::unique_ptr<QWidget> page(buildHostSetupPage(HostScreenContext{&port, nullptr, {}, {}}, providers, *match));
        auto *screen = qobject_cast<HostSetupScreen *>(page.get());
        QVERIFY(screen);
        QCOMPARE(screen->controller()->state().purpose, purpose);
        // The screen holds the providers' controller of that purpose.
        QCOMPARE(providers.setupController(purpose).get(), screen->controller());
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::newRow("en") << AppLanguage::en;
        QTest::newRow("vi") << AppLanguage::vi;
    }
    // Takes the pictures of the main steps in one pass through the add flow, for each language.
    // The language code ends each file name, so the two rows do not overwrite each other. A null
    // result from saveScreenshot counts as a failure.
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        const QString code = languageCode(language);
        {
            // The welcome flow lives in its own block, so its window and port are gone before the
            // next flow is built. It needs an unconfigured host, while the other pictures need one
            // that is running.
            Setup welcome(snapshotWith(HostSurfaceUnconfigured{}), HostSetupPurpose::initial, std::nullopt, language);
            QVERIFY(!saveScreenshot(*welcome.screen, u"host-setup-welcome-" + code).isNull());
        }
        Setup output(multiHostWithBar(), HostSetupPurpose::addDevice, account(), language);
        output.toOutputStep();
        output.chooseOutput(1);
        // No promise holds the listening test here, so it is over after settle() and the heard box
        // is open for the click that follows. Clicking the box before the test had passed would do
        // nothing.
        output.picker().testButton()->click();
        output.settle();
        output.picker().heardBox()->click();
        output.settle();
        // Makes sure that the tick has reached the controller before the picture is taken, or the
        // file would show an unconfirmed output step without any failure.
        QVERIFY(output.controller->state().listenTestAcknowledged);
        QVERIFY(!saveScreenshot(*output.screen, u"host-setup-output-step-" + code).isNull());
        output.screen->primaryButton()->click();
        output.settle();
        QCOMPARE(output.step(), QStringLiteral("review"));
        QVERIFY(!saveScreenshot(*output.screen, u"host-setup-review-" + code).isNull());
        output.screen->primaryButton()->click();
        output.settle();
        QCOMPARE(output.step(), QStringLiteral("complete"));
        QVERIFY(!saveScreenshot(*output.screen, u"host-setup-complete-" + code).isNull());
    }
};

// Supplies the program's main function for this test class. The class uses Q_OBJECT inside a
// source file and not a header, so the generated .moc file has to be included after the class
// definition; without it the meta-object code would be missing when linking.
QAVI_TEST_THEMED_MAIN(TestHostSetupScreen)
#include "tst_host_setup_screen.moc"
