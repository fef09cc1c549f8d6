/*
 * Drives the widgets that ask for the consent or change it, with real windows, clicks and key
 * presses: the gate with its prompt, the settings card and the privacy policy link. Shell builds a
 * window with the gate around a small search page, and the tests then compare what the user sees
 * with the controller, the store and the focus. ControlledRepository holds writes open so that the
 * moments during and after a failed write can be checked. Much of the widgets' work is deferred,
 * so tests poll for what should appear and call Shell::settle() before checking that something did
 * not.
 */
#include "core/async/promise.h"
#include "core/router/presentation/player_route_overlay.h"
#include "core/storage/preferences_store.h"
#include "features/settings/data/settings_repository.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/settings/presentation/enclosing_routes.h"
#include "features/settings/presentation/privacy_policy_link.h"
#include "features/settings/presentation/snack_bar.h"
#include "features/settings/presentation/telemetry_consent_card.h"
#include "features/settings/presentation/telemetry_consent_dialog.h"
#include "features/settings/presentation/telemetry_consent_gate.h"
#include "features/settings/presentation/telemetry_consent_prompt.h"
#include "support/screenshots.h"
#include "support/test_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <deque>
#include <memory>

using namespace qavi;

// Needed for the language column of screenshots_data(); has to stand at global scope.
Q_DECLARE_METATYPE(qavi::AppLanguage)

namespace {

const QString kDevice = QStringLiteral("dev-1");

// Writes wait for the test's answer (true: stored, false: the store's failure flag).
class ControlledRepository final : public SettingsRepository {
public:
    TelemetryConsent readTelemetryConsent(const PreferencesStore &preferences, const QString &deviceId) const override
    {
        return SettingsRepositoryImpl::instance().readTelemetryConsent(preferences, deviceId);
    }
    // Each call adds a promise to the queue and waits on it. Only an answer of true goes on to the
    // real write, so after false the store still holds the old value.
    Task<bool> writeTelemetryConsent(PreferencesStore &preferences, TelemetryConsent consent,
                                     const QString &deviceId) const override
    {
        // The caller's string may be gone when the coroutine resumes, so the id is copied before
        // the wait.
        const QString id = deviceId;
        auto answer = std::make_shared<Promise<bool>>();
        pending.push_back(answer);
        const Future<bool> settled = answer->future();
        const bool stored = co_await settled;
        if (!stored)
            co_return false;
        auto write = SettingsRepositoryImpl::instance().writeTelemetryConsent(preferences, consent, id);
        co_return co_await std::move(write);
    }
    DeviceSettings fromIdentity(const PairedDeviceInfo &info) const override
    {
        return SettingsRepositoryImpl::instance().fromIdentity(info);
    }
    // Settled promises stay in the list: back() is the latest write, and the indexes count from
    // the first one.
    mutable std::deque<std::shared_ptr<Promise<bool>>> pending;
};

// Counts the back gestures that get past the prompt to the app (installed before it, so it runs
// after the prompt's own filter, as the router's does).
class BackCounter : public QObject {
public:
    // Not an exact count of presses: an application-wide filter can see one press several times,
    // as it goes to the window and up through the widgets. Compare it with zero.
    int backs = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            // The modifiers must be Alt and nothing else, so Alt+Shift+Left does not count.
            if (key->key() == Qt::Key_Left && key->modifiers() == Qt::AltModifier)
                ++backs;
        }
        // Lets the event go on to its receiver, so counting does not change what the press does.
        return false;
    }
};

// A window with a stand-in shell (a search field) inside the consent gate.
struct Shell {
    // With the defaults all conditions for the prompt are met: a paired device, a loaded store and
    // no answer in it. The repository is used through a reference, so one made by a test must be
    // declared before the Shell and outlive it.
    explicit Shell(const SettingsRepository &repository = SettingsRepositoryImpl::instance(),
                   std::optional<QString> deviceId = kDevice, bool storeLoaded = true,
                   AppLanguage language = AppLanguage::en)
        : store(dir.path() + u"/preferences.ini"),
          controller(repository, storeLoaded ? &store : nullptr, singleDeviceLogProvenance(deviceId))
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *shell = new QWidget;
        auto *shellLayout = new QVBoxLayout(shell);
        auto *heading = new QLabel(QStringLiteral("Qavi BGM"), shell);
        field = new QLineEdit(shell);
        field->setObjectName(QStringLiteral("search"));
        shellLayout->addWidget(heading);
        shellLayout->addWidget(field);
        shellLayout->addStretch(1);
        // The gate gets a launcher that opens no browser: it notes the address and returns
        // launcherAnswer. Capturing this is sound because a Shell holds a QWidget by value and so
        // cannot be copied or moved.
        gate = new TelemetryConsentGate(controller, shell, AppLocalizations(language),
                                        [this](const QUrl &url) {
                                            opened.push_back(url);
                                            return launcherAnswer;
                                        });
        layout->addWidget(gate);
        window.resize(900, 640);
        window.show();
        // QApplication::focusWidget() speaks for the active window, so the focus checks need this
        // window to be active.
        window.activateWindow();
        if (!QTest::qWaitForWindowExposed(&window))
            qWarning("the window was not exposed");
        // promptAsksOnce() expects the focus to come back to this field after the answer.
        field->setFocus();
    }

    // Two checks, because the gate has no prompt at all before asking and after the answer, and a
    // prompt that exists may still be hidden.
    bool promptShown() const { return gate->prompt() && gate->prompt()->isVisible(); }
    // False as well when no widget has the focus, for example while the window is not active.
    // Callers therefore poll it.
    bool focusInPrompt() const
    {
        const QWidget *focus = QApplication::focusWidget();
        return gate->prompt() && focus && gate->prompt()->isAncestorOf(focus);
    }
    // Lets queued work run (frames, deferred checks) without real waiting beyond a few turns.
    static void settle()
    {
        // Several passes, because work done in one turn may queue more for the next. It is a fixed
        // number, so this fits checks that nothing happens; for something that should happen, use
        // QTRY_VERIFY.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    // The order of these members matters. The store needs the folder and the controller needs the
    // store. Destruction runs backwards, so the window takes the gate and its prompt down while
    // the controller they use is still alive.
    QTemporaryDir dir;
    PreferencesStore store;
    TelemetryConsentController controller;
    QWidget window;
    // The raw pointers here are not owned by Shell; the widgets belong to the window through their
    // parents.
    QLineEdit *field = nullptr;
    TelemetryConsentGate *gate = nullptr;
    std::vector<QUrl> opened;
    bool launcherAnswer = true;
};

// Searches all levels below the window and skips bars that are hidden but not yet deleted. Returns
// null if none is visible.
SnackBar *snackBarOf(QWidget &window)
{
    const auto bars = window.findChildren<SnackBar *>();
    for (SnackBar *bar : bars) {
        if (bar->isVisible())
            return bar;
    }
    return nullptr;
}

// Runs pending events first, so that outstanding layout and paint work is in the picture.
QImage save(QWidget &widget, const QString &name)
{
    QCoreApplication::processEvents();
    return test::saveScreenshot(widget, name);
}

} // namespace

class TestTelemetryConsentScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Asked once; back does nothing and the focus stays inside; the answer is stored and the
    // focus goes back to where it was.
    void promptAsksOnce()
    {
        BackCounter backs;
        qApp->installEventFilter(&backs);
        Shell shell;
        // The prompt does not have to be there when the Shell is built, so its arrival and its
        // focus are polled.
        QTRY_VERIFY(shell.promptShown());
        QTRY_VERIFY(shell.focusInPrompt());
        QVERIFY(shell.gate->hasAsked());

        // Sent to the widget with the focus, which is inside the prompt, as a real key press would
        // be.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(backs.backs, 0);
        QVERIFY(shell.promptShown());

        // Whatever below takes the focus gives it back.
        shell.field->setFocus();
        QTRY_VERIFY(shell.focusInPrompt());
        // Typing does not reach the field below.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
        // The letters went to whatever has the focus in the prompt, and none slipped through to
        // the page.
        QCOMPARE(shell.field->text(), QString());

        QTest::mouseClick(shell.gate->prompt()->dialog()->grantButton(), Qt::LeftButton);
        QTRY_VERIFY(!shell.gate->prompt());
        QCOMPARE(shell.controller.state(), TelemetryConsent::granted);
        QCOMPARE(shell.store.string(telemetryConsentStorageKey(kDevice)), std::optional<QString>(QStringLiteral("granted")));
        // The cast gives both sides the same type, which the compare macro needs.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(shell.field));

        // Unset again later (another device): one gate never asks twice.
        shell.controller.setDeviceProvenance(singleDeviceLogProvenance(QStringLiteral("dev-2")));
        // The controller would like to ask for dev-2. It is the gate that remembers having asked
        // and keeps quiet.
        QVERIFY(shell.controller.promptWanted().value());
        Shell::settle();
        QVERIFY(!shell.gate->prompt());
        qApp->removeEventFilter(&backs);
    }

    // The first two rows take away one condition each, the device or the store; the third has
    // both, but an answer is already stored.
    void notAsked_data()
    {
        QTest::addColumn<bool>("paired");
        QTest::addColumn<bool>("storeLoaded");
        QTest::addColumn<QString>("stored");
        QTest::newRow("no paired device") << false << true << QString();
        QTest::newRow("store still loading") << true << false << QString();
        QTest::newRow("already answered") << true << true << "denied";
    }

    void notAsked()
    {
        QFETCH(bool, paired);
        QFETCH(bool, storeLoaded);
        QFETCH(QString, stored);
        std::unique_ptr<Shell> shell;
        if (!stored.isEmpty()) {
            // The answer was stored in an earlier run.
            shell = std::make_unique<Shell>(SettingsRepositoryImpl::instance(), std::nullopt, true);
            // The order matters: the Shell starts without a device, so the gate has no reason to
            // ask yet. The answer is stored first and the device set afterwards; the other way
            // round the prompt could come up before the answer is there.
            shell->store.setString(telemetryConsentStorageKey(kDevice), stored);
            shell->controller.setDeviceProvenance(singleDeviceLogProvenance(kDevice));
        } else {
            shell = std::make_unique<Shell>(SettingsRepositoryImpl::instance(),
                                            paired ? std::optional<QString>(kDevice) : std::nullopt, storeLoaded);
        }
        Shell::settle();
        QVERIFY(!shell->gate->prompt());
        // The gate must not have used up its one question either, or the prompt expected below
        // could not come.
        QVERIFY(!shell->gate->hasAsked());
        if (!storeLoaded) {
            // Once the store is there, the prompt comes.
            shell->controller.setPreferences(shell->store);
            QTRY_VERIFY(shell->promptShown());
        }
    }

    // A dialog or the player above the shell hides the prompt until it is gone.
    void hiddenWhileRouteAbove()
    {
        Shell shell;
        QTRY_VERIFY(shell.promptShown());

        auto *dialog = new QDialog(&shell.window);
        // The dialog deletes itself once closed, so the pointer must not be used after close().
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QStringLiteral("Support request"));
        dialog->open();
        // The gate drops the prompt altogether here; prompt() becomes null and is not just
        // invisible.
        QTRY_VERIFY(!shell.gate->prompt());
        dialog->close();
        // Coming back after being covered is not a second question: the gate asks once, but that
        // question stays open until it is answered.
        QTRY_VERIFY(shell.promptShown());
        // The window manager gives the activation back to the window below the dialog.
        shell.window.activateWindow();
        QTRY_VERIFY(shell.focusInPrompt());
        // Covering the prompt counts neither as a yes nor as a no.
        QCOMPARE(shell.controller.state(), TelemetryConsent::unset);

        auto *player = new PlayerRouteOverlay(placeholderPageFor, &shell.window);
        player->setGeometry(shell.window.rect());
        // The location is matched first and the result opened with the star, so "/player" has to
        // be a known route.
        player->open(*matchLocation(u"/player"));
        QTRY_VERIFY(!shell.gate->prompt());
        // The player is an overlay inside the same window, not a dialog, and still has to count as
        // a route above the gate.
        QVERIFY(!enclosingRoutesAreCurrent(shell.gate));
        player->close();
        QTRY_VERIFY(shell.promptShown());

        // A plain widget raised above (a snack bar) is no route.
        SnackBar::show(shell.field, QStringLiteral("note"));
        // Without these turns the check below could pass before the gate had a chance to react to
        // the bar.
        Shell::settle();
        QVERIFY(shell.promptShown());
    }

    // A store that reports failure: back to the stored value, a snack bar, the dialog usable again.
    void failedAnswer()
    {
        ControlledRepository repository;
        Shell shell(repository);
        QTRY_VERIFY(shell.promptShown());
        // Held across the failure on purpose: the same dialog must become usable again, not be
        // replaced by a new one. After the successful answer it must no longer be used.
        auto *dialog = shell.gate->prompt()->dialog();
        QTest::mouseClick(dialog->grantButton(), Qt::LeftButton);
        QCOMPARE(shell.controller.state(), TelemetryConsent::granted);
        // Both buttons are off while the write is open, so a second answer cannot overlap the
        // first.
        QVERIFY(!dialog->grantButton()->isEnabled() && !dialog->denyButton()->isEnabled());
        QCOMPARE(repository.pending.size(), std::size_t(1));
        repository.pending.front()->setValue(false);
        QTRY_VERIFY(dialog->grantButton()->isEnabled());
        QVERIFY(dialog->denyButton()->isEnabled());
        // Nothing was stored before, so the rollback leads to unset and the question stays open.
        QCOMPARE(shell.controller.state(), TelemetryConsent::unset);
        QVERIFY(shell.promptShown());
        SnackBar *bar = snackBarOf(shell.window);
        QVERIFY(bar);
        QCOMPARE(bar->text(), QStringLiteral("Could not save this choice — please try again."));
        QCOMPARE(bar->textFormat(), Qt::PlainText);

        QTest::mouseClick(dialog->denyButton(), Qt::LeftButton);
        // The second click started a new write, so back() is now the entry with index 1; front()
        // is the settled one.
        repository.pending.back()->setValue(true);
        QTRY_VERIFY(!shell.gate->prompt());
        QCOMPARE(shell.controller.state(), TelemetryConsent::denied);
    }

    void cardFollowsTheController()
    {
        QTemporaryDir dir;
        PreferencesStore store(dir.path() + u"/preferences.ini");
        ControlledRepository repository;
        TelemetryConsentController controller(repository, &store, singleDeviceLogProvenance(kDevice));
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // The card is used without a gate, directly on the controller, and gets an empty launcher
        // because this test opens no link.
        auto *card = new TelemetryConsentCard(controller, AppLocalizations(AppLanguage::vi), {}, &window);
        layout->addWidget(card);
        window.resize(600, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The switch has two positions for three values: unset looks like denied.
        QVERIFY(!card->toggle()->isChecked());

        card->toggle()->click();
        QVERIFY(card->toggle()->isChecked());
        QCOMPARE(controller.state(), TelemetryConsent::granted);
        // Unlike the buttons of the dialog, the switch stays usable during a write. Overlapping
        // writes are therefore possible here, and the controller has to sort them out.
        QVERIFY(card->toggle()->isEnabled());
        // A second toggle while the first write runs; the first then fails: the second stays.
        card->toggle()->click();
        QCOMPARE(controller.state(), TelemetryConsent::denied);
        repository.pending[0]->setValue(false);
        // A rollback of the first choice would have led to unset, as nothing is stored yet. The
        // second choice is newer, so the state stays denied.
        QCOMPARE(controller.state(), TelemetryConsent::denied);
        QVERIFY(!card->toggle()->isChecked());
        // Lets denied reach the store, so the third write below has a stored value to fall back
        // to.
        repository.pending[1]->setValue(true);

        // A lone failure flips the switch back and says so (in Vietnamese here).
        card->toggle()->click();
        QVERIFY(card->toggle()->isChecked());
        repository.pending[2]->setValue(false);
        // Here the failed choice is the latest one, so the rollback does happen and the switch
        // follows the controller back to off.
        QTRY_VERIFY(!card->toggle()->isChecked());
        SnackBar *bar = snackBarOf(window);
        QVERIFY(bar);
        QCOMPARE(bar->text(), QStringLiteral("Không lưu được lựa chọn này — vui lòng thử lại."));
    }

    void privacyPolicyLink()
    {
        QWidget window;
        std::vector<QUrl> opened;
        bool answer = true;
        // The launcher captures the list and the answer by reference, so the test can change the
        // answer between two clicks.
        auto *link = new PrivacyPolicyLink(AppLocalizations(AppLanguage::en), [&](const QUrl &url) {
            opened.push_back(url);
            return answer;
        }, privacyPolicyUrl(), &window);
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(link->text(), QStringLiteral("Privacy policy"));
        QVERIFY(link->font().underline());
        link->click();
        QCOMPARE(opened.size(), std::size_t(1));
        // Scheme and path are pinned down here, the host is not.
        QCOMPARE(opened[0].scheme(), QStringLiteral("https"));
        QCOMPARE(opened[0].path(), QStringLiteral("/privacy.html"));
        // Success is silent; the bar is kept for failures.
        QVERIFY(!snackBarOf(window));

        answer = false;
        link->click();
        QVERIFY(snackBarOf(window));
        QCOMPARE(snackBarOf(window)->text(), QStringLiteral("Could not open the privacy policy in your browser."));

        // An address that is no https page is never handed to the browser.
        auto *broken = new PrivacyPolicyLink(AppLocalizations(AppLanguage::vi), [&](const QUrl &url) {
            opened.push_back(url);
            return true;
        }, QUrl(QStringLiteral("javascript:alert(1)")), &window);
        // This link was never shown, but click() works on a hidden button as long as it is
        // enabled.
        broken->click();
        // Still two, from the clicks on the first link. The launcher would have answered true, so
        // the message below comes from the refused address and not from a failed launch.
        QCOMPARE(opened.size(), std::size_t(2));
        QCOMPARE(snackBarOf(window)->text(), QStringLiteral("Không mở được Chính sách bảo mật trên trình duyệt."));
    }

    // The expected texts are written out per language, so a change of wording in the dialog has to
    // be made here too.
    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("grant");
        QTest::newRow("en") << AppLanguage::en << "Send diagnostic logs to QAVI?" << "Turn on";
        QTest::newRow("vi") << AppLanguage::vi << "Gửi nhật ký chẩn đoán cho QAVI?" << "Bật gửi nhật ký";
    }

    // Pictures of the prompt over the shell and of the settings card, in both languages.
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, title);
        QFETCH(QString, grant);
        const QString code = languageCode(language);
        Shell shell(SettingsRepositoryImpl::instance(), kDevice, true, language);
        QTRY_VERIFY(shell.promptShown());
        auto *dialog = shell.gate->prompt()->dialog();
        // Guards the loop below, which would check nothing if no label were found.
        QVERIFY(dialog->findChildren<QLabel *>().size() >= 4);
        bool titleFound = false;
        for (const QLabel *label : dialog->findChildren<QLabel *>()) {
            // Plain text in each label, so nothing in a text is read as markup.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            titleFound = titleFound || label->text() == title;
        }
        QVERIFY(titleFound);
        QCOMPARE(dialog->grantButton()->text(), grant);
        const QImage prompt = save(shell.window, u"telemetry_consent_prompt_" + code);
        // Has to come before the pixel check: a null picture has height 0, and the row asked for
        // would be -3.
        QVERIFY(!prompt.isNull());
        // The barrier darkens the shell: a corner pixel is much darker than the window's colour.
        QVERIFY(qGray(prompt.pixel(2, prompt.height() - 3)) < 150);

        // A second window on the controller of the same Shell. Declared after the Shell, it is
        // destroyed first, so the card does not outlive its controller.
        QWidget settings;
        auto *layout = new QVBoxLayout(&settings);
        layout->addWidget(new TelemetryConsentCard(shell.controller, AppLocalizations(language), {}, &settings));
        // Takes up the spare height, so the card keeps its natural size at the top of the picture.
        layout->addStretch(1);
        settings.resize(640, 260);
        settings.show();
        QVERIFY(QTest::qWaitForWindowExposed(&settings));
        QVERIFY(!save(settings, u"telemetry_consent_card_" + code).isNull());
    }
};

// These tests need widgets and windows, hence the main with a full application. The moc output is
// included for the Q_OBJECT class defined in this .cpp file.
QAVI_TEST_MAIN(TestTelemetryConsentScreens)
#include "tst_telemetry_consent_screens.moc"
