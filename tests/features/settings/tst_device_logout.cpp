// Sign-out against the fake service on 127.0.0.1 with the credentials and the pending revoke in the
// real keyring (the private Secret Service of the test session).
#include "core/network/authorized_api_transport.h"
#include "core/network/onboarding_session.h"
#include "core/network/timed_network_access.h"
#include "core/storage/device_token_controller.h"
#include "core/storage/paired_device_store.h"
#include "core/storage/pending_device_revoke_store.h"
#include "core/storage/qtkeychain_secure_store.h"
#include "features/pairing/data/device_remote_datasource.h"
#include "features/settings/data/device_logout.h"
#include "features/settings/data/pending_device_revoke_retrier.h"
#include "qavi/music/v1/device.pb.h"
#include "support/fake_connect_service.h"
#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "support/manual_time.h"
#include "support/task_probe.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QUuid>
#include <QtTest>

using namespace qavi;
using namespace qavi::test;
using namespace std::chrono_literals;

namespace {

// The fake service is given its reply under this path and is asked under the same path for the
// requests it received, so both uses must share one spelling.
const QString kRevoke = QStringLiteral("/qavi.music.v1.DeviceService/RevokeDevice");
// Rig saves this token in the keyring. The tests expect it back in two places: the authorization
// header of the revoke, and the pending record that outlives the sign-out.
const QString kToken = QStringLiteral("qdv_device_token_1234567890");

// Only the device id is checked by the tests: it comes back in "consent device-7" and in the
// pending record. Changing it here means changing those expectations too.
PairedDeviceInfo pairedRecord()
{
    PairedDeviceInfo info;
    info.deviceId = QStringLiteral("device-7");
    info.name = QStringLiteral("Bar counter");
    info.zoneId = QStringLiteral("zone-1");
    info.zoneName = QStringLiteral("Main room");
    info.status = QStringLiteral("active");
    return info;
}

// One signed-in device: real keyring stores, controllers on a manual clock, and a transport aimed
// at the fake service. Members are built from the ones declared above them (keychain, then stores,
// then controllers, then revocation and retrier), so their order must be kept. The transport is
// created in the constructor body, when network, session and tokens already exist.
struct Rig {
    explicit Rig(bool serviceReachable = true)
    {
        // The default answer confirms the revoke, so a test that wants another outcome has to
        // replace it, as the one with the delayed reply does.
        service.setDefault(kRevoke, FakeReply::message(music::v1::RevokeDeviceResponse()));
        // Offline is played by a loopback port where no server is expected. The call then fails as
        // a connection error, without waiting for the manual clock to reach a limit.
        const QUrl base = serviceReachable ? service.baseUrl() : QUrl(QStringLiteral("http://127.0.0.1:9"));
        transport = createConnectTransport(base, network, session, tokens);
        // Both saves are awaited, so the token and the paired record are stored before a test
        // builds its DeviceLogout.
        test::await(tokens.save(kToken));
        test::await(pairedDevices.save(pairedRecord()));
    }
    ~Rig()
    {
        // Keyring items outlive the process, and an offline sign-out leaves its pending record on
        // purpose, so all three keys are removed here. The destructor body runs before any member
        // goes, so the keychain can still be used.
        test::await(keychain.remove(SecureDeviceTokenStore::kItemKey));
        test::await(keychain.remove(SecurePairedDeviceStore::kItemKey));
        test::await(keychain.remove(SecurePendingDeviceRevokeStore::kItemKey));
    }

    // Nearly every step notes its name in `calls` before it works, which turns the list into the
    // order of the sign-out. The lambdas hold `this`, so the Rig must outlive the run. Tests take
    // the returned struct and replace single steps. holdDevice and endSupportSession are left
    // unset, so most tests also show that the sign-out manages without them.
    DeviceLogout::Steps steps()
    {
        DeviceLogout::Steps s;
        s.pairedDeviceId = [this]() -> Task<std::optional<QString>> {
            calls << QStringLiteral("record");
            const auto record = pairedDevices.current();
            // The explicit std::optional gives both branches a common type; a bare QString and
            // std::nullopt have none.
            co_return record ? std::optional(record->deviceId) : std::nullopt;
        };
        // This step leaves no entry in `calls`, which is why the expected lists have nothing
        // between "record" and "halt" for the token.
        s.deviceToken = [this] { return settledDeviceToken(tokens, time, DeviceLogout::kTokenLoadLimit); };
        s.haltPlaybackAndReleaseSlot = [this]() -> Task<> {
            calls << QStringLiteral("halt");
            co_return;
        };
        s.revokeCall = [this](QString deviceId) -> Task<> {
            calls << QStringLiteral("revoke");
            // The datasource is a temporary that ends with this statement, before the task is
            // awaited; the transport behind it lasts as long as the Rig.
            auto revoking = DeviceRemoteDatasource(*transport).revokeSelf(deviceId);
            co_await std::move(revoking);
        };
        s.clearTelemetryConsent = [this](QString deviceId) -> Task<> {
            calls << u"consent " + deviceId;
            co_return;
        };
        s.discardQueuedReports = [this]() -> Task<> {
            calls << QStringLiteral("reports");
            // This step fails unless a test replaces it. The lists that go on with "diagnostics",
            // "clear pairing" and "clear token" after "reports" thereby show that a failed discard
            // costs a warning and not the sign-out.
            throw std::runtime_error("outbox file locked");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call itself instead of arriving through the awaited task.
            co_return;
        };
        s.discardQueuedDiagnostics = [this]() -> Task<> {
            calls << QStringLiteral("diagnostics");
            co_return;
        };
        s.clearPairing = [this]() -> Task<> {
            calls << QStringLiteral("clear pairing");
            auto clearing = pairedDevices.clear();
            co_await std::move(clearing);
        };
        s.clearToken = [this]() -> Task<> {
            calls << QStringLiteral("clear token");
            auto clearing = tokens.clear();
            co_await std::move(clearing);
        };
        // A plain function, not a task: the scheduling is spawned and runs on its own, so a
        // sign-out can be finished before the timer is armed. Tests must poll for the timer.
        s.scheduleRevokeRetry = [this] {
            calls << QStringLiteral("schedule retry");
            spawn(retrier.scheduleRetry(), QStringLiteral("test"));
        };
        return s;
    }

    // The whole message is compared, not a part of it, so a reworded log line in the sign-out has
    // to be changed in the tests as well.
    bool warned(const QString &text) const
    {
        for (const auto &record : log.sink.records) {
            if (record.tag == u"device.logout" && record.message == text)
                return true;
        }
        return false;
    }

    InstalledLogger log;
    ManualTime time;
    FakeConnectService service;
    // A random service name for each Rig keeps its items apart from those of other tests and of
    // earlier runs in the same keyring.
    QtKeychainSecureStore keychain{u"Qavi BGM logout test " + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    SecureDeviceTokenStore tokenStore{keychain};
    SecurePairedDeviceStore pairedStore{keychain};
    SecurePendingDeviceRevokeStore revokeStore{keychain};
    DeviceTokenController tokens{tokenStore, time};
    PairedDeviceController pairedDevices{pairedStore, time};
    OnboardingSession session;
    TimedNetworkAccess network{time};
    std::unique_ptr<AuthorizedApiTransport> transport;
    ScopedAppLogger logger = log.logger.scoped(singleDeviceLogProvenance(QStringLiteral("device-7")));
    SignOutRevocation revocation{revokeStore, logger, time, time};
    // This sender confirms at once and does nothing. The tests look only at the stored record and
    // the armed timer, and none moves the clock after a retry was scheduled.
    PendingDeviceRevokeRetrier retrier{revokeStore, [](PendingDeviceRevoke) -> Task<> { co_return; }, logger, time,
                                       time};
    QStringList calls;
};

} // namespace

class TestDeviceLogout : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init() before each test function and skips the function when it fails. The
    // Secret Service is reached over the session bus, so without that address no keyring step
    // could work.
    void init() { QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "run under scripts/with-test-services"); }
    void aReachableServiceConfirmsTheRevoke();
    void offlineTheDeviceStillSignsOutAndTheRecordWaits();
    void withoutAPairedRecordNothingIsRevoked();
    void theTokenIsAwaitedWhileItLoads();
    void thePendingRecordIsStoredBeforeTheCall();
    void aRevokeThatNeverAnswersGivesUpAfterFiveSeconds();
    void theDeviceIsHeldUntilItsQueuesAreDiscarded();
    void aSupportEndThatNeverAnswersHoldsUpNothing();
    void aSignOutRunsToItsEndWhenItsLogoutGoes();
};

void TestDeviceLogout::aReachableServiceConfirmsTheRevoke()
{
    Rig rig;
    DeviceLogout logout(rig.steps(), rig.revocation, rig.logger, rig.time);
    // The result tells whether a revoke is still owed: true when the service confirmed it, false
    // when a record had to stay behind. It is no measure of whether the device itself was signed
    // out.
    QVERIFY(test::await(logout.signOut()));
    // The revoke needs the token, so "clear token" must come after it. There is no "schedule
    // retry", because a confirmed revoke leaves nothing to send again.
    QCOMPARE(rig.calls, (QStringList{"record", "halt", "revoke", "consent device-7", "reports", "diagnostics",
                                     "clear pairing", "clear token"}));
    const auto requests = rig.service.requestsTo(kRevoke);
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(requests[0].header("authorization"), QByteArray("Device ") + kToken.toUtf8());
    // The record was written before the call and removed after it; the keyring is empty.
    QVERIFY(test::await(rig.revokeStore.readAll()).isEmpty());
    QCOMPARE(test::await(rig.keychain.read(SecureDeviceTokenStore::kItemKey)), std::nullopt);
    QCOMPARE(test::await(rig.keychain.read(SecurePairedDeviceStore::kItemKey)), std::nullopt);
    QVERIFY(rig.warned(QStringLiteral("queued reports of the signed-out pairing were not cleared")));
}

void TestDeviceLogout::offlineTheDeviceStillSignsOutAndTheRecordWaits()
{
    Rig rig(false);
    DeviceLogout logout(rig.steps(), rig.revocation, rig.logger, rig.time);
    // Being offline is an ordinary result and not an exception: the await returns false.
    QVERIFY(!test::await(logout.signOut()));
    QVERIFY(rig.calls.contains(QStringLiteral("clear token")));
    // The retry is scheduled last, when pairing and token are already cleared, so nothing in the
    // local sign-out depends on it.
    QCOMPARE(rig.calls.last(), QStringLiteral("schedule retry"));
    QCOMPARE(test::await(rig.keychain.read(SecureDeviceTokenStore::kItemKey)), std::nullopt);
    const auto pending = test::await(rig.revokeStore.readAll());
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending[0].deviceId, QStringLiteral("device-7"));
    // The record carries its own copy of the token. The keyring item was cleared above, and a
    // later revoke could not be authorised without the copy.
    QCOMPARE(pending[0].token, kToken);
    // The failed call of the sign-out itself is not counted, so the retrier starts with a full set
    // of attempts.
    QCOMPARE(pending[0].attempts, 0);
    // Polled, since the spawned scheduling first has to read the queue from the keyring.
    QTRY_VERIFY(rig.retrier.timerArmed());
}

void TestDeviceLogout::withoutAPairedRecordNothingIsRevoked()
{
    Rig rig;
    // The token saved by the Rig stays, so the missing record alone accounts for the skipped
    // revoke.
    test::await(rig.pairedDevices.clear());
    DeviceLogout logout(rig.steps(), rig.revocation, rig.logger, rig.time);
    // True here as well: with no device id there is nothing to revoke and so nothing left
    // unconfirmed. The local queues are discarded all the same.
    QVERIFY(test::await(logout.signOut()));
    QVERIFY(!rig.calls.contains(QStringLiteral("revoke")));
    QVERIFY(!rig.calls.contains(QStringLiteral("consent device-7")));
    QVERIFY(rig.calls.contains(QStringLiteral("diagnostics")));
    QVERIFY(rig.service.requestsTo(kRevoke).empty());
}

void TestDeviceLogout::theTokenIsAwaitedWhileItLoads()
{
    InstalledLogger log;
    ManualTime time;
    QtKeychainSecureStore keychain(u"Qavi BGM logout test " + QUuid::createUuid().toString(QUuid::WithoutBraces));
    SecureDeviceTokenStore store(keychain);
    // Written through the store before a controller exists. A Rig would not do, because it saves
    // the token through its controller and the load would no longer be the thing under test.
    test::await(store.write(kToken));
    DeviceTokenController tokens(store, time);   // starts loading from the keyring
    // Checks the premise: if the token were already settled, the wait below would prove nothing.
    QVERIFY(tokens.state().isLoading());
    // The manual clock stands still, so the 5 s limit cannot run out and only the finished load
    // can end the wait.
    QCOMPARE(test::await(settledDeviceToken(tokens, time, 5s)), std::optional(kToken));
    test::await(keychain.remove(SecureDeviceTokenStore::kItemKey));
}

// A call that is cut off (the process ends mid-call) must leave the record for the retrier, so the
// record is in the store while the call runs: the call itself reads the store first.
void TestDeviceLogout::thePendingRecordIsStoredBeforeTheCall()
{
    Rig rig;
    DeviceLogout::Steps steps = rig.steps();
    // What the store held at each call.
    QList<QList<PendingDeviceRevoke>> seenByCalls;
    // This replaces the recording step, so "revoke" does not appear in `calls`; `seenByCalls`
    // takes its place as proof that the call ran, and ran once.
    steps.revokeCall = [&rig, &seenByCalls](QString deviceId) -> Task<> {
        auto reading = rig.revokeStore.readAll();
        seenByCalls << co_await std::move(reading);
        auto revoking = DeviceRemoteDatasource(*rig.transport).revokeSelf(deviceId);
        co_await std::move(revoking);
    };
    DeviceLogout logout(steps, rig.revocation, rig.logger, rig.time);
    QVERIFY(test::await(logout.signOut()));
    QCOMPARE(seenByCalls.size(), 1);
    const QList<PendingDeviceRevoke> seen = seenByCalls.first();
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].deviceId, QStringLiteral("device-7"));
    QCOMPARE(seen[0].token, kToken);
    // Equality holds exactly because the clock is never advanced in this test.
    QCOMPARE(seen[0].signedOutAt, rig.time.utcNow());
    QCOMPARE(seen[0].attempts, 0);
    // Confirmed: the record is gone again.
    QVERIFY(test::await(rig.revokeStore.readAll()).isEmpty());
}

// A service that takes the call and never answers: the revoke gives up after 5 s on the manual
// clock, the sign-out completes unconfirmed, and the record waits for the retrier.
void TestDeviceLogout::aRevokeThatNeverAnswersGivesUpAfterFiveSeconds()
{
    Rig rig;
    // Ten minutes of delay lie far beyond the run of the test, so no real answer can arrive before
    // the limit on the manual clock.
    rig.service.setDefault(kRevoke, FakeReply::message(music::v1::RevokeDeviceResponse()).withDelay(10 * 60 * 1000));
    DeviceLogout logout(rig.steps(), rig.revocation, rig.logger, rig.time);
    // The probe runs the sign-out without blocking the test, which has to move the clock while the
    // call is still open.
    TaskProbe<bool> run(logout.signOut());
    // Keyring and network work in real time. Moving the clock before the request has arrived could
    // pass the moment from which the limit is counted.
    QTRY_COMPARE(rig.service.requestsTo(kRevoke).size(), std::size_t(1));
    rig.time.advance(4999ms);
    // Lets queued events run, so that a sign-out giving up too early would show before the checks:
    // 4999 ms are not enough, the next 1 ms makes the 5 s.
    QCoreApplication::processEvents();
    QVERIFY(!run.done());
    QVERIFY(!rig.calls.contains(QStringLiteral("clear pairing")));
    rig.time.advance(1ms);
    QTRY_VERIFY(run.done());
    QVERIFY(run.succeeded());
    QCOMPARE(*run.value(), false);
    QCOMPARE(rig.calls.last(), QStringLiteral("schedule retry"));
    QCOMPARE(test::await(rig.keychain.read(SecureDeviceTokenStore::kItemKey)), std::nullopt);
    const auto pending = test::await(rig.revokeStore.readAll());
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending[0].deviceId, QStringLiteral("device-7"));
    QCOMPARE(pending[0].attempts, 0);
}

// The device's services stay (their end held back) from before the first step until both queues
// are discarded; the support session ends after the halt and before the revoke, while the service
// still accepts the token.
void TestDeviceLogout::theDeviceIsHeldUntilItsQueuesAreDiscarded()
{
    Rig rig;
    DeviceLogout::Steps steps = rig.steps();
    steps.holdDevice = [&rig] {
        rig.calls << QStringLiteral("hold");
        // A shared_ptr made with a deleter runs it even for a null pointer, once the last copy
        // goes. "release" therefore marks the moment at which the sign-out lets go of the device.
        return std::shared_ptr<void>(nullptr, [&rig](void *) { rig.calls << QStringLiteral("release"); });
    };
    steps.endSupportSession = [&rig]() -> Task<> {
        rig.calls << QStringLiteral("end support");
        co_return;
    };
    // Replaces the failing step of the Rig, so the order below belongs to a run without a failed
    // discard.
    steps.discardQueuedReports = [&rig]() -> Task<> {
        rig.calls << QStringLiteral("reports");
        co_return;
    };
    DeviceLogout logout(steps, rig.revocation, rig.logger, rig.time);
    QVERIFY(test::await(logout.signOut()));
    QCOMPARE(rig.calls, (QStringList{"hold", "record", "halt", "end support", "revoke", "consent device-7", "reports",
                                     "diagnostics", "release", "clear pairing", "clear token"}));
    QVERIFY(!rig.warned(QStringLiteral("support session was not ended before sign-out")));
}

// The service takes the support session's end and never answers: after 2 s the sign-out goes on
// with the revoke, and says that the session may still be open at the service.
void TestDeviceLogout::aSupportEndThatNeverAnswersHoldsUpNothing()
{
    Rig rig;
    DeviceLogout::Steps steps = rig.steps();
    // The promise is never fulfilled. The test and the step share it, so it stays alive and the
    // wait stays open for as long as the step does.
    const auto never = std::make_shared<Promise<void>>();
    steps.endSupportSession = [&rig, never]() -> Task<> {
        rig.calls << QStringLiteral("end support");
        const auto answer = never->future();
        co_await answer;
    };
    DeviceLogout logout(steps, rig.revocation, rig.logger, rig.time);
    TaskProbe<bool> run(logout.signOut());
    QTRY_VERIFY(rig.calls.contains(QStringLiteral("end support")));
    // 1999 ms plus the 1 ms further down make exactly the 2 s limit; until then the revoke must
    // not have started.
    rig.time.advance(1999ms);
    QCoreApplication::processEvents();
    QVERIFY(!rig.calls.contains(QStringLiteral("revoke")));
    rig.time.advance(1ms);
    QTRY_VERIFY(run.done());
    QVERIFY(run.succeeded());
    // Only the end of the support session was lost. The service answers the revoke as usual, so
    // the result is still true.
    QCOMPARE(*run.value(), true);
    QVERIFY(rig.calls.contains(QStringLiteral("clear token")));
    QVERIFY(rig.warned(QStringLiteral("support session was not ended before sign-out")));
    QCOMPARE(rig.service.requestsTo(kRevoke).size(), std::size_t(1));
}

// The logout goes with the device's screens, which may happen while a sign-out runs (the service
// refused the token meanwhile): the run goes on to its end on what it holds itself.
void TestDeviceLogout::aSignOutRunsToItsEndWhenItsLogoutGoes()
{
    Rig rig;
    DeviceLogout::Steps steps = rig.steps();
    const auto halted = std::make_shared<Promise<void>>();
    // The halt stays open until the test fulfils the promise, which stops the run at a known point
    // with most of its steps still ahead.
    steps.haltPlaybackAndReleaseSlot = [&rig, halted]() -> Task<> {
        rig.calls << QStringLiteral("halt");
        const auto released = halted->future();
        co_await released;
    };
    auto logout = std::make_unique<DeviceLogout>(steps, rig.revocation, rig.logger, rig.time);
    TaskProbe<bool> run(logout->signOut());
    QTRY_VERIFY(rig.calls.contains(QStringLiteral("halt")));
    // Destroys the DeviceLogout while its coroutine is suspended. From here on the run may use
    // only its own copies and the Rig, so a step reached through a member of the logout would
    // break.
    logout.reset();
    halted->setValue();
    QTRY_VERIFY(run.done());
    QVERIFY(run.succeeded());
    QCOMPARE(*run.value(), true);
    QCOMPARE(rig.calls.mid(rig.calls.indexOf(QStringLiteral("halt"))),
             (QStringList{"halt", "revoke", "consent device-7", "reports", "diagnostics", "clear pairing", "clear token"}));
    QVERIFY(rig.warned(QStringLiteral("queued reports of the signed-out pairing were not cleared")));
}

// The generated moc code for the Q_OBJECT class above is included right after this, and its name
// must follow the name of the .cpp file.
QAVI_TEST_GUILESS_MAIN(TestDeviceLogout)
#include "tst_device_logout.moc"
