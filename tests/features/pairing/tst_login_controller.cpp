/*
 * Drives the login controller from password to stored device credentials, over the real transport
 * and a fake service that answers with queued replies. A test queues replies by route, calls the
 * controller, waits for its status to change, then inspects the state, the requests received and
 * the keychain. The normal path is submit, an optional branch choice, an optional zone choice,
 * then confirmName. The staff token lives in the onboarding session just for that time, and the
 * tests check when it is dropped as closely as what is stored. Replies must be queued before the
 * call that needs them.
 */
#include "core/platform/platform_identity.h"
#include "features/pairing/data/onboarding_repositories.h"
#include "features/pairing/domain/login_controller.h"
#include "pairing_fixture.h"
#include "qavi/music/v1/auth.pb.h"
#include "qavi/music/v1/customer.pb.h"
#include "qavi/music/v1/device.pb.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using namespace qavi::music::v1;
using qavi::test::FakeReply;

namespace {

// The route strings serve twice: as the key a reply is queued under and as the filter for the
// requests received.
const QString kLogin = QStringLiteral("/qavi.music.v1.AuthService/Login");
const QString kBranches = QStringLiteral("/qavi.music.v1.BranchService/ListBranches");
const QString kZones = QStringLiteral("/qavi.music.v1.ZoneService/ListZones");
const QString kRegister = QStringLiteral("/qavi.music.v1.DeviceService/RegisterDevice");
const QString kAccess = QStringLiteral("staff-access-7");
const QString kToken = QStringLiteral("qdv_cmVnaXN0ZXJlZC1wbGF5ZXI");

// The customer id given here must come back in the ListZones request, which afterSignIn checks.
FakeReply loggedIn()
{
    LoginResponse response;
    response.set_access_token(kAccess.toStdString());
    response.mutable_user()->set_customer_id("cust-1");
    return FakeReply::message(response);
}

// "id:name" per branch.
FakeReply branchList(const QStringList &branches)
{
    ListBranchesResponse response;
    for (const auto &entry : branches) {
        const auto parts = entry.split(u':');
        auto *branch = response.add_branches();
        branch->set_id(parts.value(0).toStdString());
        branch->set_name(parts.value(1).toStdString());
    }
    return FakeReply::message(response);
}

// "id:name:branchId" per zone.
FakeReply zoneList(const QStringList &zones)
{
    ListZonesResponse response;
    for (const auto &entry : zones) {
        // Splitting keeps empty parts and value() yields an empty string past the end, so
        // "z1:Sảnh:" gives a zone with an empty branch id.
        const auto parts = entry.split(u':');
        auto *zone = response.add_zones();
        zone->set_id(parts.value(0).toStdString());
        zone->set_name(parts.value(1).toStdString());
        zone->set_branch_id(parts.value(2).toStdString());
        zone->set_max_devices(1);
    }
    return FakeReply::message(response);
}

// The reply is fixed and names zone z2 whichever zone was asked for. Its zone name, "Sân vườn",
// differs from the listed "Vườn", so a test can tell that the stored record took the name from
// this reply.
FakeReply registered()
{
    RegisterDeviceResponse response;
    response.set_device_token(kToken.toStdString());
    response.set_zone_name("Sân vườn");
    auto *device = response.mutable_device();
    device->set_id("dev-9");
    device->set_zone_id("z2");
    device->set_name("Quầy bar");
    device->set_platform("linux");
    device->set_status(DEVICE_STATUS_ACTIVE);
    return FakeReply::message(response);
}

// Adds the controller to the shared fixture. As a member of the derived struct it is destroyed
// before the session, stores and transport it refers to.
struct SignIn : test::OnboardingFixture {
    std::unique_ptr<LoginController> controller;

    SignIn()
    {
        controller = std::make_unique<LoginController>(std::make_unique<DeviceLoginRepositoryImpl>(*transport),
                                                       session, pairedDevices, tokens, time);
        // Session changes go into the same log as the keychain writes, so one list shows the order
        // between the two.
        QObject::connect(&session, &ValueNotifierBase::changed, &session, [this] {
            secure.log << (session.accessToken() ? QStringLiteral("session set") : QStringLiteral("session cleared"));
        });
    }
    const LoginState &state() const { return controller->state(); }
    LoginStatus status() const { return controller->state().status; }
    void signIn(const QStringList &branches, const QStringList &zones)
    {
        service.enqueue(kLogin, loggedIn());
        service.enqueue(kBranches, branchList(branches));
        service.enqueue(kZones, zoneList(zones));
        controller->submit(QStringLiteral("staff@venue.vn"), QStringLiteral("pw"));
        // Relies on submit() having entered submitting before it returns; otherwise this wait
        // would end at once on the old status.
        QVERIFY(QTest::qWaitFor([this] { return status() != LoginStatus::submitting; }, 5000));
    }
};

// Joins both lists, branches first, so an expected value also proves the other list empty: while
// zones are offered, no branch name may remain.
QStringList namesOf(const LoginState &state)
{
    QStringList names;
    for (const auto &branch : state.branches)
        names << branch.name;
    for (const auto &zone : state.zones)
        names << zone.name;
    return names;
}

} // namespace

class TestLoginController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One row per outcome of sign-in. hasMultipleZones is expected to be true only when a zone has
    // been chosen and the customer has more than one; while a choice is open it stays false, even
    // with three zones.
    void afterSignIn_data()
    {
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<QStringList>("branches");
        QTest::addColumn<QStringList>("zones");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QString>("selectedZone");
        QTest::addColumn<bool>("multipleZones");
        QTest::addColumn<bool>("sessionKept");

        QTest::newRow("wrong password") << true << QStringList() << QStringList() << int(LoginStatus::error)
                                        << QStringList() << "" << false << false;
        // The password was right, but with nothing to pair to the session is dropped as well.
        QTest::newRow("no zone at all") << false << QStringList{"b1:Q1"} << QStringList() << int(LoginStatus::emptyZones)
                                        << QStringList() << "" << false << false;
        // b3 has no zone, so it is left out of the offer.
        QTest::newRow("branches with zones are offered")
            << false << QStringList{"b1:Quận 1", "b2:Thảo Điền", "b3:Empty"} << QStringList{"z1:Sảnh:b1", "z2:Vườn:b2"}
            << int(LoginStatus::selectingBranch) << QStringList{"Quận 1", "Thảo Điền"} << "" << false << true;
        // z3 belongs to b9, which is not a listed branch, so just z1 and z2 are offered.
        QTest::newRow("one branch is skipped")
            << false << QStringList{"b1:Quận 1"} << QStringList{"z1:Sảnh:b1", "z2:Vườn:b1", "z3:Kho:b9"}
            << int(LoginStatus::selectingZone) << QStringList{"Sảnh", "Vườn"} << "" << false << true;
        // Neither zone names a branch, so filtering by b1 would leave nothing; the full zone list
        // is offered instead.
        QTest::newRow("no branch matches: every zone")
            << false << QStringList{"b1:Quận 1"} << QStringList{"z1:Sảnh:", "z2:Vườn:"}
            << int(LoginStatus::selectingZone) << QStringList{"Sảnh", "Vườn"} << "" << false << true;
        QTest::newRow("one candidate zone is chosen at once")
            << false << QStringList{"b1:Quận 1"} << QStringList{"z1:Sảnh:b1"} << int(LoginStatus::namingDevice)
            << QStringList() << "z1" << false << true;
        // z1 is the sole zone under b1 and is chosen without asking. The flag still becomes true,
        // because it counts z2 under b9 too.
        QTest::newRow("several zones counted over the customer")
            << false << QStringList{"b1:Quận 1"} << QStringList{"z1:Sảnh:b1", "z2:Kho:b9"}
            << int(LoginStatus::namingDevice) << QStringList() << "z1" << true << true;
    }
    void afterSignIn()
    {
        QFETCH(bool, wrongPassword);
        QFETCH(QStringList, branches);
        QFETCH(QStringList, zones);
        QFETCH(int, status);
        QFETCH(QStringList, offered);
        QFETCH(QString, selectedZone);
        QFETCH(bool, multipleZones);
        QFETCH(bool, sessionKept);
        SignIn s;
        if (wrongPassword) {
            s.service.enqueue(kLogin, FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("bad credentials")));
            s.controller->submit(QStringLiteral("staff@venue.vn"), QStringLiteral("wrong"));
            QTRY_COMPARE(s.status(), LoginStatus::error);
            QVERIFY(s.state().errorMessage->contains(QStringLiteral("bad credentials")));
        } else {
            s.signIn(branches, zones);
        }
        QCOMPARE(int(s.status()), status);
        QCOMPARE(namesOf(s.state()), offered);
        QCOMPARE(s.state().selectedZoneId, selectedZone);
        QCOMPARE(s.state().hasMultipleZones, multipleZones);
        // The name form is filled in with the client name once a zone is chosen, and not before.
        QCOMPARE(s.state().deviceName,
                 selectedZone.isEmpty() ? QString() : QString::fromLatin1(platform::kClientName));
        QCOMPARE(s.session.accessToken().has_value(), sessionKept);
        // The calls after Login carry the staff token.
        for (const auto &request : s.service.requests()) {
            if (request.path != kLogin)
                QCOMPARE(request.header("authorization"), QByteArray("Bearer ") + kAccess.toUtf8());
        }
        if (!wrongPassword) {
            ListZonesRequest request;
            QVERIFY(request.ParseFromString(s.service.requestsTo(kZones).front().message().toStdString()));
            QCOMPARE(QString::fromStdString(request.customer_id()), QStringLiteral("cust-1"));
        }
        LoginRequest login;
        QVERIFY(login.ParseFromString(s.service.requestsTo(kLogin).front().message().toStdString()));
        QCOMPARE(login.client(), LOGIN_CLIENT_APP);
    }

    void branchThenZoneThenBack()
    {
        SignIn s;
        // b2 has two zones and b1 has one, so the same call, selectBranch, leads to the zone list
        // for b2 and straight to the name form for b1.
        s.signIn({"b1:Quận 1", "b2:Thảo Điền"}, {"z1:Sảnh:b1", "z2:Vườn:b2", "z3:Bar:b2"});
        QCOMPARE(s.status(), LoginStatus::selectingBranch);
        s.controller->selectBranch(QStringLiteral("b2"));
        QCOMPARE(s.status(), LoginStatus::selectingZone);
        QCOMPARE(namesOf(s.state()), (QStringList{"Vườn", "Bar"}));
        // An empty id is ignored: the status stays on the zone choice.
        s.controller->selectZone(QString());
        QCOMPARE(s.status(), LoginStatus::selectingZone);
        s.controller->selectZone(QStringLiteral("z3"));
        QCOMPARE(s.status(), LoginStatus::namingDevice);
        QCOMPARE(s.state().selectedZoneId, QStringLiteral("z3"));
        QVERIFY(s.state().hasMultipleZones);
        // With several branches, back from the name form goes to the branch list, past the zone
        // list. With a single branch it goes to the zone list, as aFullZoneKeepsTheSignIn shows.
        s.controller->back();
        QCOMPARE(s.status(), LoginStatus::selectingBranch);
        // One branch with a single zone: back lands on the name form again.
        s.controller->selectBranch(QStringLiteral("b1"));
        QCOMPARE(s.status(), LoginStatus::namingDevice);
        QCOMPARE(s.state().selectedZoneId, QStringLiteral("z1"));
    }

    // Record stored, onboarding session cleared, then token stored; the name is trimmed.
    void registrationStoresInOrder()
    {
        SignIn s;
        s.signIn({"b1:Q1"}, {"z1:Sảnh:b1", "z2:Vườn:b1"});
        s.controller->selectZone(QStringLiteral("z2"));
        // Drops the "session set" line that signing in logged, so the comparison below covers
        // registration alone.
        s.secure.log.clear();
        s.service.enqueue(kRegister, registered());
        // A name of spaces trims to nothing and is refused without a request, so the queued reply
        // is still there for the second call.
        s.controller->confirmName(QStringLiteral("   "));
        QCOMPARE(s.status(), LoginStatus::namingDevice);
        s.controller->confirmName(QStringLiteral("  Quầy bar  "));
        QCOMPARE(s.status(), LoginStatus::registering);
        QTRY_COMPARE(s.status(), LoginStatus::success);
        // With the token written last, an attempt that stops halfway can leave a record without a
        // token but not a token without its record; disposedWhileStoringTheRecord depends on this.
        QCOMPARE(s.secure.log, (QStringList{u"write " + SecurePairedDeviceStore::kItemKey, QStringLiteral("session cleared"),
                                            u"write " + SecureDeviceTokenStore::kItemKey}));
        RegisterDeviceRequest request;
        QVERIFY(request.ParseFromString(s.service.requestsTo(kRegister).front().message().toStdString()));
        QCOMPARE(QString::fromStdString(request.device_name()), QStringLiteral("Quầy bar"));
        QCOMPARE(QString::fromStdString(request.zone_id()), QStringLiteral("z2"));
        QCOMPARE(QString::fromStdString(request.platform()), QStringLiteral("linux"));
        QCOMPARE(QString::fromStdString(request.app_version()), QString::fromLatin1(platform::kAppVersion));
        // Registration is authorised by the staff token, so the session may be cleared only after
        // this call.
        QCOMPARE(s.service.requestsTo(kRegister).front().header("authorization"), QByteArray("Bearer ") + kAccess.toUtf8());
        QCOMPARE(s.tokens.currentToken(), std::optional<QString>(kToken));
        QCOMPARE(s.pairedDevices.current()->zoneName, QStringLiteral("Sân vườn"));
        QCOMPARE(s.pairedDevices.current()->deviceId, QStringLiteral("dev-9"));
        // An exact match works because the test never advances the virtual clock.
        QCOMPARE(s.pairedDevices.current()->pairedAt, std::optional<UtcTime>(s.time.utcNow()));
    }

    // A full zone: back to the name form with the sign-in kept; another zone needs no new sign-in.
    void aFullZoneKeepsTheSignIn()
    {
        SignIn s;
        s.signIn({"b1:Q1"}, {"z1:Sảnh:b1", "z2:Vườn:b1"});
        s.controller->selectZone(QStringLiteral("z1"));
        s.service.enqueue(kRegister, FakeReply::error(ConnectCode::resourceExhausted, QStringLiteral("zone full")));
        s.controller->confirmName(QStringLiteral("My player"));
        // confirmName() enters registering before it returns, so this wait cannot be met by the
        // naming status from before the call.
        QTRY_COMPARE(s.status(), LoginStatus::namingDevice);
        QCOMPARE(s.state().errorMessage, std::optional<QString>(LoginState::kZoneFull));
        QCOMPARE(s.state().selectedZoneId, QStringLiteral("z1"));
        // The form returns to the default name; the "My player" typed before is not kept.
        QCOMPARE(s.state().deviceName, QString::fromLatin1(platform::kClientName));
        QVERIFY(s.state().hasMultipleZones);
        QCOMPARE(s.session.accessToken(), std::optional<QString>(kAccess));
        QVERIFY(!s.hasStoredRecord());
        s.controller->back();
        QCOMPARE(s.status(), LoginStatus::selectingZone);
        s.controller->selectZone(QStringLiteral("z2"));
        // Choosing another zone clears the error left by the full one.
        QCOMPARE(s.state().errorMessage, std::nullopt);
        s.service.enqueue(kRegister, registered());
        s.controller->confirmName(QStringLiteral("My player"));
        QTRY_COMPARE(s.status(), LoginStatus::success);
        // A single Login request over both attempts proves that the second registration reused the
        // session.
        QCOMPARE(s.service.requestsTo(kLogin).size(), std::size_t(1));
    }

    // Only resourceExhausted is shown to lead back to the name form. A refusal such as
    // permissionDenied ends the attempt: the session, zones and selection are all cleared, and the
    // user has to sign in again.
    void anotherRegistrationFailureForgetsTheSignIn()
    {
        SignIn s;
        s.signIn({"b1:Q1"}, {"z1:Sảnh:b1"});
        s.service.enqueue(kRegister, FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("no")));
        s.controller->confirmName(QStringLiteral("P"));
        QTRY_COMPARE(s.status(), LoginStatus::error);
        QCOMPARE(s.session.accessToken(), std::nullopt);
        QVERIFY(s.state().zones.isEmpty());
        QVERIFY(s.state().selectedZoneId.isEmpty());
        s.controller->reset();
        QCOMPARE(s.state(), LoginState{});
    }

    void aTokenThatCannotBeStoredIsAnError()
    {
        SignIn s;
        s.signIn({"b1:Q1"}, {"z1:Sảnh:b1"});
        s.service.enqueue(kRegister, registered());
        // This switch is not tied to a key, unlike holdKey, so it covers the record's write as
        // well as the token's. It is set after sign-in, just before registration begins to store.
        s.secure.inner.failWrites = true;
        s.controller->confirmName(QStringLiteral("P"));
        QTRY_COMPARE(s.status(), LoginStatus::error);
        QCOMPARE(s.tokens.currentToken(), std::nullopt);
        QCOMPARE(s.session.accessToken(), std::nullopt);
    }

    // The onboarding session is cleared on reset and on dispose.
    void theSessionEndsWithTheAttempt_data()
    {
        QTest::addColumn<bool>("dispose");
        QTest::newRow("reset") << false;
        QTest::newRow("dispose") << true;
    }
    void theSessionEndsWithTheAttempt()
    {
        QFETCH(bool, dispose);
        SignIn s;
        // Two branches, each with a zone, stop the attempt at the branch choice, where the session
        // is set and nothing is registered yet.
        s.signIn({"b1:Q1", "b2:Q2"}, {"z1:Sảnh:b1", "z2:Vườn:b2"});
        QCOMPARE(s.session.accessToken(), std::optional<QString>(kAccess));
        if (dispose) {
            // This resets the pointer and destroys the controller, so the state cannot be read
            // afterwards. The other branch calls the controller's own reset() and can still
            // compare its state.
            s.controller.reset();
        } else {
            s.controller->reset();
            QCOMPARE(s.state(), LoginState{});
        }
        QCOMPARE(s.session.accessToken(), std::nullopt);
    }

    // A disposal during the record's write leaves the record stored and no token.
    void disposedWhileStoringTheRecord()
    {
        SignIn s;
        s.signIn({"b1:Q1"}, {"z1:Sảnh:b1"});
        s.service.enqueue(kRegister, registered());
        s.secure.holdKey = SecurePairedDeviceStore::kItemKey;
        s.controller->confirmName(QStringLiteral("P"));
        // Waits until the record's write is parked in the store, so that the disposal falls inside
        // it.
        QTRY_VERIFY(s.secure.holding());
        // Calls dispose() instead of destroying the controller, because the state is read again
        // below.
        s.controller->dispose();
        QCOMPARE(s.session.accessToken(), std::nullopt);
        const LoginState before = s.state();
        s.secure.release();
        QTRY_VERIFY(s.hasStoredRecord());
        // Gives the event loop time to run whatever follows the record's write; without it, a
        // token written late would go unnoticed.
        QTest::qWait(50);
        QCOMPARE(s.storedToken(), std::nullopt);
        QCOMPARE(s.state(), before);
    }

    // Disposed while signing in: the late answers neither publish nor set the session.
    void disposedWhileSigningIn()
    {
        SignIn s;
        // The delay keeps the Login call in flight while the controller is disposed. The wait
        // below is twice as long, 400 against 200, so the answer has arrived before the checks.
        s.service.enqueue(kLogin, loggedIn().withDelay(200));
        s.controller->submit(QStringLiteral("a@b.vn"), QStringLiteral("pw"));
        QTRY_COMPARE(s.service.requestsTo(kLogin).size(), std::size_t(1));
        s.controller->dispose();
        QTest::qWait(400);
        // The state stays frozen at submitting, as a disposed controller publishes nothing more.
        QCOMPARE(s.status(), LoginStatus::submitting);
        QCOMPARE(s.session.accessToken(), std::nullopt);
        // The branch call would follow a successful Login, so its absence shows that the sequence
        // stopped there.
        QCOMPARE(s.service.requestsTo(kBranches).size(), std::size_t(0));
    }
};

QAVI_TEST_GUILESS_MAIN(TestLoginController)
#include "tst_login_controller.moc"
