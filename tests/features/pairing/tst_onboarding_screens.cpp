/*
 * Drives the whole application window with simulated keys and mouse clicks, from a fresh
 * installation to "/channels", and checks texts, focus, routes, requests and stored results on the
 * way. App builds the process scope and root widget over a fake service, an in-memory store, a
 * temporary directory and a clock that a test moves by hand. A test queues replies by request
 * path, calls showAt(), then waits for a screen and operates its widgets. Replies come in through
 * the event loop, hence the QTRY_ macros, while polling and expiry need app.time.advance().
 */
#include "app/scope/process_scope.h"
#include "app/startup/presentation/app_pages.h"
#include "app/startup/presentation/app_root.h"
#include "app/startup/presentation/main_window.h"
#include "core/i18n/locale_controller.h"
#include "core/network/onboarding_session.h"
#include "core/platform/app_lifecycle.h"
#include "core/router/app_router.h"
#include "core/router/presentation/router_view.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/theme/app_theme.h"
#include "features/pairing/domain/login_controller.h"
#include "features/pairing/domain/pairing_controller.h"
#include "features/pairing/presentation/login_screen.h"
#include "features/pairing/presentation/onboarding_frame.h"
#include "features/pairing/presentation/pairing_screen.h"
#include "l10n/app_localizations.h"
#include "qavi/music/v1/auth.pb.h"
#include "qavi/music/v1/customer.pb.h"
#include "qavi/music/v1/device.pb.h"
#include "support/fake_connect_service.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/screenshots.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace qavi;
using namespace qavi::music::v1;
using namespace std::chrono_literals;
using qavi::test::FakeReply;

// Lets QTest carry the enum through addColumn and QFETCH in the screenshots test. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(AppLanguage)

namespace {

// Request paths serve as keys twice: enqueue() files a reply under one, and requestsTo() finds the
// recorded requests by it.
const QString kStart = QStringLiteral("/qavi.music.v1.DeviceService/StartPairing");
const QString kPoll = QStringLiteral("/qavi.music.v1.DeviceService/PollPairing");
const QString kLogin = QStringLiteral("/qavi.music.v1.AuthService/Login");
const QString kBranches = QStringLiteral("/qavi.music.v1.BranchService/ListBranches");
const QString kZones = QStringLiteral("/qavi.music.v1.ZoneService/ListZones");
const QString kRegister = QStringLiteral("/qavi.music.v1.DeviceService/RegisterDevice");

// The life of 300 s matters to screenshots(), which advances the clock by exactly that much to see
// the code expire.
FakeReply started(const char *code)
{
    StartPairingResponse response;
    response.set_pairing_session_id("ps-1");
    response.set_code(code);
    response.set_expires_in_seconds(300);
    return FakeReply::message(response);
}

// A complete claim: flag, token and device together. The pairing test compares the stored token
// with this literal, so change both together.
FakeReply claimed()
{
    PollPairingResponse response;
    response.set_claimed(true);
    response.set_device_token("qdv_c2NyZWVuLXBhaXJlZA");
    response.set_zone_name("Sảnh");
    response.mutable_device()->set_id("dev-1");
    response.mutable_device()->set_status(DEVICE_STATUS_ACTIVE);
    return FakeReply::message(response);
}

FakeReply loggedIn()
{
    LoginResponse response;
    response.set_access_token("staff-access");
    response.mutable_user()->set_customer_id("cust-1");
    return FakeReply::message(response);
}

// Ids are counted from 1 in the order of the names: {"Sảnh & Bar", "Sân vườn"} become "z1" and
// "z2". Tests that pick the second button rely on this when they expect "z2". The zones hang on
// "b1", the id that oneBranch() gives out.
FakeReply zones(std::initializer_list<const char *> names)
{
    ListZonesResponse response;
    int i = 0;
    for (const char *name : names) {
        auto *zone = response.add_zones();
        zone->set_id("z" + std::to_string(++i));
        zone->set_name(name);
        zone->set_branch_id("b1");
    }
    return FakeReply::message(response);
}

// With a single branch the tests go from sign-in to LoginStatus::selectingZone without choosing a
// branch on the way.
FakeReply oneBranch()
{
    ListBranchesResponse response;
    auto *branch = response.add_branches();
    branch->set_id("b1");
    branch->set_name("Quận 1");
    return FakeReply::message(response);
}

// A fresh installation: the app's root in its window, over an empty keychain and the fake service.
struct App {
    // Builds everything but shows nothing, so a test can still queue replies before showAt(). The
    // one ManualTime fills both leading overrides, so a single advance() moves them together.
    explicit App(AppLanguage language = AppLanguage::en)
    {
        ProcessScope::Overrides overrides{&time, &time, &lifecycle, false};
        overrides.secureStore = &secure;
        overrides.apiBaseUrl = service.baseUrl();
        process = std::make_unique<ProcessScope>(AppPaths::under(dir.path()), std::move(overrides));
        // Waits for the language to be set before the root and its pages are built, so that they
        // start out in it.
        qavi::test::await(process->localeController().setLanguage(language));
        window.setRoot(root = new AppRoot(*process, nullptr, appPages(*process)));
    }

    // Gives the window its size and the keyboard focus. The helper has to return void, because
    // QVERIFY leaves the enclosing function with a plain return.
    void showAt(QSize size)
    {
        // Lowers the window's own minimum first, since resize() cannot go below it and the
        // screenshots ask for a width of 599.
        window.setMinimumSize(1, 1);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // QApplication::focusWidget() is null while no window of the application is active, so the
        // focus checks depend on this activation.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }

    QWidget *page() const { return root->routerView().currentPage(); }
    // Gives null while a page of another type is current, which makes QTRY_VERIFY(screen<...>()) a
    // wait for navigation. Fetch the pointer again after the route changes.
    template<typename Screen>
    Screen *screen() const { return qobject_cast<Screen *>(page()); }

    QImage save(const QString &name)
    {
        // Runs the event loop for 150 ms of real time, so that pending layout and paint events are
        // handled before the picture is taken. The manual clock stays where it is.
        QTest::qWait(150);
        return test::saveScreenshot(window, name);
    }

    // The order of these members matters, as destruction runs backwards: the window goes before
    // the process, and the process before the service, store, lifecycle and clock whose addresses
    // or URL it was given.
    QTemporaryDir dir;
    test::ManualTime time;
    AppLifecycle lifecycle;
    test::InMemorySecureStore secure;
    test::FakeConnectService service;
    std::unique_ptr<ProcessScope> process;
    MainWindow window;
    AppRoot *root = nullptr;
};

QString languageName(AppLanguage language)
{
    return languageCode(language);
}

// Types `text` key by key; a character that has no key of its own (Vietnamese letters) arrives
// as an input method would deliver it.
void typeInto(QLineEdit *field, const QString &text)
{
    // In "p@ss wörd" the "ö" is U+00F6, above 0x7F, so it is inserted at the cursor, while the
    // other characters go through real key events.
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            QTest::keyClick(field, c.toLatin1());
        else
            field->insert(QString(c));
    }
}

} // namespace

// Qt Test runs the private slots as tests, and screenshots_data() supplies the rows for
// screenshots(). Each test makes its own App, so no pairing or sign-in carries over to the next.
class TestOnboardingScreens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A fresh installation opens on staff sign-in; "Use a pairing code" leads to pairing, its
    // link back to sign-in; a claimed code leaves the onboarding pages for "/channels".
    void aFreshInstallationPairsByCode()
    {
        App app;
        // Two starts are queued because the test opens the pairing page twice.
        app.service.enqueue(kStart, started("K7Q2XM"));
        app.service.enqueue(kStart, started("K7Q2XM"));
        app.service.enqueue(kPoll, claimed());
        app.showAt(QSize(1000, 720));
        QTRY_COMPARE(app.root->router().location(), QStringLiteral("/login"));
        auto *login = app.screen<LoginScreen>();
        QVERIFY(login);
        QCOMPARE(login->frame()->link()->label(), QStringLiteral("Use a pairing code"));

        QTest::mouseClick(login->frame()->link(), Qt::LeftButton);
        QCOMPARE(app.root->router().location(), QStringLiteral("/pairing"));
        auto *pairing = app.screen<PairingScreen>();
        QVERIFY(pairing);
        // Waiting for the text also waits for the StartPairing reply: the code "K7Q2XM" is shown
        // with a space between its characters.
        QTRY_COMPARE(pairing->codeLabel()->text(), QStringLiteral("K 7 Q 2 X M"));
        QVERIFY(pairing->codeLabel()->isVisible());
        // pixelSize() is -1 for a font sized in points, so this also requires a size given in
        // pixels.
        QVERIFY(pairing->codeLabel()->font().pixelSize() >= 40);

        QTest::mouseClick(pairing->frame()->link(), Qt::LeftButton);
        QCOMPARE(app.root->router().location(), QStringLiteral("/login"));
        QTRY_VERIFY(app.screen<LoginScreen>());
        QTest::mouseClick(app.screen<LoginScreen>()->frame()->link(), Qt::LeftButton);
        pairing = app.screen<PairingScreen>();
        // The clock may move only after this state is reached. Polls are timed from the arrival of
        // the code, so an earlier advance() would be lost.
        QTRY_COMPARE(pairing->controller().state().status, PairingStatus::waiting);

        // Two seconds is the polling interval, so this one step triggers the poll that brings the
        // claim.
        app.time.advance(2s);
        QTRY_COMPARE(app.root->router().location(), QStringLiteral("/channels"));
        QCOMPARE(app.process->deviceTokenController().currentToken(),
                 std::optional<QString>(QStringLiteral("qdv_c2NyZWVuLXBhaXJlZA")));
        QVERIFY(app.process->deviceScopes().current());
    }

    // Sign-in with the keyboard alone: Tab order, Enter moves on, Enter submits; the e-mail goes
    // trimmed and the password as typed.
    void signInWithTheKeyboardAlone()
    {
        App app;
        app.service.enqueue(kLogin, loggedIn());
        app.service.enqueue(kBranches, oneBranch());
        app.service.enqueue(kZones, zones({"Sảnh & Bar", "Sân vườn"}));
        app.showAt(QSize(1000, 720));
        QTRY_VERIFY(app.screen<LoginScreen>());
        auto *login = app.screen<LoginScreen>();
        QTRY_COMPARE(QApplication::focusWidget(), login->emailField());
        typeInto(login->emailField(), QStringLiteral("  staff@venue.vn "));
        // Keys go to whichever widget has the focus, not to a named field, so a wrong Tab order
        // shows up in the next comparison.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), login->passwordField());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), login->signInButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), login->frame()->link());
        // Three steps back from the link: sign-in button, password, e-mail.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), login->emailField());
        // Enter in the e-mail moves on to the password; Enter there signs in.
        QTest::keyClick(login->emailField(), Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), login->passwordField());
        // No request yet: Enter in the e-mail field has moved the focus without submitting.
        QVERIFY(app.service.requestsTo(kLogin).empty());
        typeInto(login->passwordField(), QStringLiteral(" p@ss wörd "));
        QCOMPARE(login->passwordField()->echoMode(), QLineEdit::Password);
        QTest::keyClick(login->passwordField(), Qt::Key_Return);
        QTRY_COMPARE(login->controller().state().status, LoginStatus::selectingZone);
        LoginRequest request;
        // front() needs a recorded request, which the wait for selectingZone above guarantees. The
        // body is parsed as protobuf to see what was really sent.
        QVERIFY(request.ParseFromString(app.service.requestsTo(kLogin).front().message().toStdString()));
        QCOMPARE(QString::fromStdString(request.email()), QStringLiteral("staff@venue.vn"));
        QCOMPARE(QString::fromStdString(request.password()), QStringLiteral(" p@ss wörd "));

        // The zones, by keyboard too: names shown as they are ("&" is no shortcut marker).
        QCOMPARE(login->choiceButtons().size(), 2);
        QCOMPARE(login->choiceButtons().first()->label(), QStringLiteral("Sảnh & Bar"));
        // Qt derives a shortcut from a single "&" in a button's text, so an empty one shows that
        // the name was not read that way.
        QVERIFY(login->choiceButtons().first()->shortcut().isEmpty());
        QCOMPARE(QApplication::focusWidget(), login->choiceButtons().first());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), login->choiceButtons().at(1));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(login->controller().state().status, LoginStatus::namingDevice);
        QCOMPARE(login->controller().state().status, LoginStatus::namingDevice);
        // The second button stands for the second name, which zones() numbered "z2".
        QCOMPARE(login->controller().state().selectedZoneId, QStringLiteral("z2"));

        // The name form: focused, filled with the proposal; whitespace disables registering.
        QCOMPARE(QApplication::focusWidget(), login->deviceNameField());
        QCOMPARE(login->deviceNameField()->text(), QStringLiteral("QAVI Player (linux)"));
        QVERIFY(login->anotherZoneButton()->isVisible());
        QVERIFY(!login->zoneFullLabel()->isVisible());
        // With the proposal selected, the first space typed replaces it and the field ends up
        // holding blanks alone.
        login->deviceNameField()->selectAll();
        typeInto(login->deviceNameField(), QStringLiteral("   "));
        QVERIFY(!login->registerButton()->isEnabled());
        QTest::keyClick(login->deviceNameField(), Qt::Key_Return);
        QCOMPARE(login->controller().state().status, LoginStatus::namingDevice);
        // Typed behind the three blanks, so the field holds "   Quầy 2". The request further down
        // carries "Quầy 2", which shows that the name is trimmed on sending.
        typeInto(login->deviceNameField(), QStringLiteral("Quầy 2"));
        QVERIFY(login->registerButton()->isEnabled());
        // ConnectCode::resourceExhausted is the answer that makes the zone-full label appear.
        app.service.enqueue(kRegister, FakeReply::error(ConnectCode::resourceExhausted, QStringLiteral("full")));
        QTest::keyClick(login->deviceNameField(), Qt::Key_Return);
        QTRY_VERIFY(login->zoneFullLabel()->isVisible());
        // After the refusal the field is back at the proposal, although the request carried the
        // typed name.
        QCOMPARE(login->deviceNameField()->text(), QStringLiteral("QAVI Player (linux)"));
        RegisterDeviceRequest registration;
        QVERIFY(registration.ParseFromString(app.service.requestsTo(kRegister).front().message().toStdString()));
        QCOMPARE(QString::fromStdString(registration.device_name()), QStringLiteral("Quầy 2"));

        // "Choose another zone" from the keyboard, then a registration that goes through: the
        // router leaves sign-in for "/channels".
        QCOMPARE(QApplication::focusWidget(), login->deviceNameField());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), login->registerButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), login->anotherZoneButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // The choices come back without another zones reply being queued.
        QTRY_COMPARE(login->controller().state().status, LoginStatus::selectingZone);
        QCOMPARE(QApplication::focusWidget(), login->choiceButtons().first());
        // The first choice is "z1", the zone that the answer below names for the device.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(QApplication::focusWidget(), login->deviceNameField());
        RegisterDeviceResponse answer;
        answer.set_device_token("qdv_c2lnbmVkLWluLXBsYXllcg");
        answer.set_zone_name("Sảnh & Bar");
        answer.mutable_device()->set_id("dev-2");
        answer.mutable_device()->set_zone_id("z1");
        // Has to be queued before Enter is pressed, as that sends the request. The field still
        // holds the proposal, so registering is possible without typing.
        app.service.enqueue(kRegister, FakeReply::message(answer));
        QTest::keyClick(login->deviceNameField(), Qt::Key_Return);
        QTRY_COMPARE(app.root->router().location(), QStringLiteral("/channels"));
        // The staff access token served for onboarding alone: once the device is registered, the
        // session no longer holds it.
        QCOMPARE(app.process->onboardingSession().accessToken(), std::nullopt);
        QCOMPARE(app.process->pairedDevices().current()->zoneName, QStringLiteral("Sảnh & Bar"));
    }

    void screenshots_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<int>("width");
        // Two languages by two widths give four rows, named like "en-599".
        for (const AppLanguage language : {AppLanguage::en, AppLanguage::vi}) {
            for (const int width : {599, 1200}) {
                const QString name = languageName(language) + u'-' + QString::number(width);
                QTest::newRow(qPrintable(name)) << language << width;
            }
        }
    }
    // Walks one session through five states and saves a picture of each, 20 files over the four
    // rows. The states build on one another, so the steps cannot be reordered.
    void screenshots()
    {
        QFETCH(AppLanguage, language);
        QFETCH(int, width);
        // Built like the row's name, it keeps the files of different rows from overwriting each
        // other.
        const QString suffix = languageName(language) + u'-' + QString::number(width);
        const QSize size(width, 800);
        App app(language);
        // Queued first though used last: replies wait under their own path, so only the order
        // within one path counts.
        app.service.enqueue(kStart, started("K7Q2XM"));
        app.service.enqueue(kLogin, loggedIn());
        app.service.enqueue(kBranches, oneBranch());
        app.service.enqueue(kZones, zones({"Sảnh chính", "Sân vườn & Quầy bar", "Tầng thượng"}));
        app.service.enqueue(kRegister, FakeReply::error(ConnectCode::resourceExhausted, QStringLiteral("full")));
        app.showAt(size);

        QTRY_VERIFY(app.screen<LoginScreen>());
        auto *login = app.screen<LoginScreen>();
        typeInto(login->emailField(), QStringLiteral("quanly@caphesaigon.vn"));
        typeInto(login->passwordField(), QStringLiteral("secret"));
        QImage image = app.save(u"onboarding-login-" + suffix);
        // A window held at a larger minimum would show up here as a wrong size.
        QCOMPARE(image.size(), size);
        // Samples a point near the left edge at half the height of 800. qGray() runs from 0 to
        // 255, so a value below 80 means a dark background.
        QVERIFY(qGray(image.pixel(5, 400)) < 80);

        QTest::mouseClick(login->signInButton(), Qt::LeftButton);
        QTRY_COMPARE(login->controller().state().status, LoginStatus::selectingZone);
        app.save(u"onboarding-login-zones-" + suffix);
        QTest::mouseClick(login->choiceButtons().at(1), Qt::LeftButton);
        // The proposed device name is left as it is, and the refusal queued above answers this
        // click.
        QTest::mouseClick(login->registerButton(), Qt::LeftButton);
        QTRY_VERIFY(login->zoneFullLabel()->isVisible());
        app.save(u"onboarding-login-zone-full-" + suffix);

        QTest::mouseClick(login->frame()->link(), Qt::LeftButton);
        QTRY_VERIFY(app.screen<PairingScreen>());
        auto *pairing = app.screen<PairingScreen>();
        QTRY_COMPARE(pairing->codeLabel()->text(), QStringLiteral("K 7 Q 2 X M"));
        app.save(u"onboarding-pairing-" + suffix);
        // Uses up the 300 s that started() gave the code. No poll reply is queued, and the code
        // has to expire regardless of the polls that fall due meanwhile.
        app.time.advance(300s);
        QTRY_COMPARE(pairing->controller().state().status, PairingStatus::expired);
        QVERIFY(pairing->newCodeButton()->isVisible());
        app.save(u"onboarding-pairing-expired-" + suffix);
    }
};

// Supplies main() for the class. The .moc include after it is needed because a class with Q_OBJECT
// is defined in a .cpp file.
QAVI_TEST_THEMED_MAIN(TestOnboardingScreens)

#include "tst_onboarding_screens.moc"
