/*
 * Takes pairing codes through their whole life on the host: started at the service, polled,
 * approved from the dashboard, expired or cleared. PairingRig extends the account rig by giving
 * its sessions a real provisioning coordinator, which talks to the fake provisioning protocol and
 * keeps its secrets in memory. Tests begin a code, change the operation at the service or move the
 * manual clock, and poll again. They then check the answer as well as the host's own pairing
 * session, whose secret must be zeroed when the code ends.
 */
#include "core/platform/method_channel.h"
#include "core/platform/recovery_key_channel_handler.h"
#include "features/playback_host/account/host_pairing_session.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/device_provisioning_coordinator.h"
#include "features/playback_host/data/device_provisioning_remote_datasource.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/data/recovery_key_owner.h"
#include "host_account_test_rig.h"
#include "support/fake_connect_service_provisioning.h"
#include "support/in_memory_secure_store.h"
#include "support/test_main.h"

#include <QTest>

#include <chrono>

using namespace qavi;
using namespace std::chrono_literals;
using test::FakeProvisioningService;
using test::failureKindOf;

namespace {

// The name the dashboard gives the device on approval. It differs from the host's own name in the
// rig, so the tests can tell which of the two was used.
const QString kDeviceName = QStringLiteral("Quầy bar");

// The account side of a host whose pairing codes come from a real provisioning coordinator over the
// fake service's provisioning protocol.
struct PairingRig : test::AccountRig {
    FakeProvisioningService provisioningService{service};
    // Carries no credential of its own. Calls made for a device go through the separate transports
    // created for `remote` below.
    test::FakeApiTransport anonymous{service.baseUrl()};
    test::InMemorySecureStore secure;
    MethodChannelRegistry registry;
    RecoveryKeyChannelHandler keyHandler{secure};
    // Builds a new transport for each device credential, so a device's token is not set on the
    // shared anonymous transport.
    DeviceProvisioningRemoteDatasource remote{anonymous, [this](const DeviceScopedCredential &credential) {
                                                  auto own = std::make_unique<test::FakeApiTransport>(service.baseUrl());
                                                  own->currentCredential = Credential{QStringLiteral("Device"), credential.token};
                                                  return std::unique_ptr<ApiTransport>(std::move(own));
                                              }};
    RecoveryKeyOwner keys{registry, secure};
    SecureHostInstallationIdentityStore identities{secure};
    SecureDeviceCredentialSink credentials{secure};
    SecureProvisioningOperationStore operations{secure, QStringLiteral("pairing-test")};
    int coordinatorsMade = 0;

    PairingRig()
    {
        // Answers the recovery-key channel from the in-memory store. It is in place before a test
        // can start a pairing.
        registry.setHandler(channels::kRecoveryKey.toString(),
                            [this](MethodCall call) { return keyHandler.handle(std::move(call)); });
        // Replaces the base rig's factory, which returns no coordinator. This works after the base
        // is constructed because its sessions call a lambda that looks up `provisioning` each
        // time.
        provisioning = [this](std::optional<QString> accessToken) {
            // An access token would mean provisioning for a signed-in account, which pairing must
            // not ask for. qFatal ends the whole program, as this cannot be reported as a failure
            // of a single test from here.
            if (accessToken)
                qFatal("pairing asked for an account's provisioning");
            ++coordinatorsMade;
            // Every coordinator shares the rig's stores, so what one of them saves is there for
            // the next.
            return std::make_shared<DeviceProvisioningCoordinator>(remote, keys, identities, credentials, operations,
                                                                   time);
        };
    }

    HostPairingChallenge begin() { return test::await(sessions.beginPairing()); }
    HostPairingPollResult poll(const QString &challengeId) { return test::await(sessions.pollPairing(challengeId)); }
    FakeProvisioningService::Operation &served()
    {
        // The count is checked first because begin() of an empty container must not be
        // dereferenced, and with two operations it would be unclear which one is meant.
        if (provisioningService.operations.size() != 1)
            qFatal("expected one provisioning operation at the service");
        // A reference into the fake service, so a test can change the state that the next poll
        // will see.
        return provisioningService.operations.begin()->second;
    }
};

bool wiped(const QByteArray &secret)
{
    // The length matters as much as the zeros: an array that was merely emptied holds no zero
    // bytes to count and must not pass for a wiped one.
    return secret.size() == 32 && secret.count('\0') == 32;
}

} // namespace

// Pairing codes shown on the host: their lifetime, the dashboard's approval and the session it
// yields, against the fake service's provisioning protocol.
class TestHostPairingSessions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The pairing secrets stay in memory, but the base rig clears its keyring item when it is
    // built, so these tests need the D-Bus session too.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("No D-Bus session: run through scripts/with-test-services");
    }

    void approvedCodeYieldsOneFixedLocation()
    {
        PairingRig rig;
        const HostPairingChallenge challenge = rig.begin();
        QCOMPARE(challenge.code, rig.served().code);
        QCOMPARE(challenge.challengeId, rig.served().pairingSessionId);
        QCOMPARE(rig.served().hostName, QStringLiteral("Quầy thu ngân"));
        // Polling before the approval must not use up the code: the same challenge is approved and
        // polled again below.
        QCOMPARE(rig.poll(challenge.challengeId).state, HostPairingPollState::waiting);

        QVERIFY(rig.provisioningService.approve(challenge.code, kDeviceName));
        const HostPairingPollResult result = rig.poll(challenge.challengeId);
        QCOMPARE(result.state, HostPairingPollState::approved);
        // Stops the test before the approval is dereferenced.
        QVERIFY(result.approval);
        const HostAuthorization &authorization = result.approval->authorization;
        QVERIFY(authorization.authorizationId.startsWith(u"pairing-"));
        QCOMPARE(authorization.customerName, rig.provisioningService.customerName);
        QCOMPARE(authorization.fixedLocationId, rig.provisioningService.zoneIdText());
        QCOMPARE(authorization.fixedDeviceName, kDeviceName);
        QCOMPARE(result.approval->fixedLocationId, rig.provisioningService.zoneIdText());
        QCOMPARE(result.approval->fixedDeviceName, kDeviceName);
        // An approval covers the one zone chosen on the dashboard, so there is nothing left to
        // choose on the host. The option's details must come from the service, and its suggested
        // name from the approval.
        QCOMPARE(authorization.locations.size(), 1);
        const HostLocationOption &option = authorization.locations.front();
        QCOMPARE(option.locationId, rig.provisioningService.zoneIdText());
        QCOMPARE(option.zoneName, rig.provisioningService.zoneName);
        QCOMPARE(option.branchName, rig.provisioningService.branchName);
        QCOMPARE(option.registeredCount, 0);
        QCOMPARE(option.allowedCount, rig.provisioningService.maxDevices);
        QCOMPARE(option.suggestedDeviceName, kDeviceName);

        // The approval is found through its challenge only, and leaves the signed-in account alone.
        const auto session = rig.sessions.accountFor(authorization.authorizationId, challenge.challengeId);
        // The session of an approval holds no account tokens and hence no setup transport, so it
        // cannot be used for calls in an account's name.
        QVERIFY(session->accessToken().isEmpty() && session->refreshToken().isEmpty());
        QCOMPARE(session->branchTransport(), nullptr);
        // The same authorization id without its challenge is refused. The coroutine lambda turns
        // the exception from accountFor into a failed task that failureKindOf can name.
        QCOMPARE(failureKindOf([](HostAccountSessions &sessions, QString id) -> Task<> {
                     co_return (void)sessions.accountFor(id);
                 }(rig.sessions, authorization.authorizationId)),
                 QStringLiteral("authenticationDenied"));
        QCOMPARE(rig.sessions.currentSession(), nullptr);
        QCOMPARE(rig.sessions.pairingSession(challenge.challengeId)->approved, session);
        // Nothing is published, because the signed-in account has not changed.
        QCOMPARE(rig.publishes, 0);
    }

    void pollAfterExpiryWipesTheSecret_data()
    {
        // The second row shows that an approval the host did not fetch in time does not save the
        // code.
        QTest::addColumn<bool>("approvedMeanwhile");
        QTest::newRow("still waiting at the service") << false;
        QTest::newRow("approved at the service") << true;
    }
    void pollAfterExpiryWipesTheSecret()
    {
        QFETCH(bool, approvedMeanwhile);
        PairingRig rig;
        const HostPairingChallenge challenge = rig.begin();
        // Holding the pairing session keeps its secret readable after the host has dropped the
        // session, which is how the wiping can be seen.
        const auto pairing = rig.sessions.pairingSession(challenge.challengeId);
        QVERIFY(pairing);
        // Without this check a secret that was zero from the start would pass as wiped.
        QVERIFY(!wiped(pairing->session.sessionSecret()));
        if (approvedMeanwhile)
            QVERIFY(rig.provisioningService.approve(challenge.code, kDeviceName));

        // Moves the clock by exactly the lifetime, so the code must already count as expired at
        // the limit itself.
        rig.time.advance(std::chrono::seconds(pairing->session.expiresInSeconds()));
        const size_t pollsBefore = rig.calls(FakeProvisioningService::kPollPairingPath);
        QCOMPARE(rig.poll(challenge.challengeId).state, HostPairingPollState::expired);
        QVERIFY(wiped(pairing->session.sessionSecret()));
        QCOMPARE(rig.sessions.pairingSession(challenge.challengeId), nullptr);
        // The count has not moved, so the host decided on the expiry by itself and did not ask the
        // service.
        QCOMPARE(rig.calls(FakeProvisioningService::kPollPairingPath), pollsBefore);
        // Forgotten for good.
        QCOMPARE(rig.poll(challenge.challengeId).state, HostPairingPollState::expired);
    }

    void wallClockChangesDoNotEndAFreshCode_data()
    {
        QTest::addColumn<int>("wallClockShiftHours");
        QTest::newRow("set forward an hour") << 1;
        QTest::newRow("set back a day") << -24;
    }
    void wallClockChangesDoNotEndAFreshCode()
    {
        QFETCH(int, wallClockShiftHours);
        PairingRig rig;
        const HostPairingChallenge challenge = rig.begin();
        const auto pairing = rig.sessions.pairingSession(challenge.challengeId);
        // Changes the wall clock alone. The code's age must be measured on a clock that does not
        // follow it, or setting it forward could end the code early and setting it back could
        // prolong it.
        rig.time.setUtcNow(rig.time.utcNow() + std::chrono::hours(wallClockShiftHours));
        QCOMPARE(rig.poll(challenge.challengeId).state, HostPairingPollState::waiting);
        QVERIFY(!wiped(pairing->session.sessionSecret()));

        // The code's own lifetime still ends it, whatever the wall clock says.
        rig.time.advance(std::chrono::seconds(pairing->session.expiresInSeconds()) - 1s);
        QCOMPARE(rig.poll(challenge.challengeId).state, HostPairingPollState::waiting);
        // Closes in on the limit: one second before the end of the lifetime the code still waits,
        // and this last second ends it.
        rig.time.advance(1s);
        QCOMPARE(rig.poll(challenge.challengeId).state, HostPairingPollState::expired);
    }

    void unknownChallengeIsExpired()
    {
        PairingRig rig;
        QCOMPARE(rig.poll(QStringLiteral("no-such-challenge")).state, HostPairingPollState::expired);
        // An id the host does not know is answered without a request, so it cannot disturb an
        // operation at the service.
        QVERIFY(rig.service.requests().empty());
    }

    void serviceStates_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("outcome");
        // Four different endings at the service look the same on the host, since each calls for a
        // new code. A commit that was not acknowledged is kept apart, because a new code would not
        // settle it.
        QTest::newRow("expired") << int(FakeProvisioningService::expired) << "expired";
        QTest::newRow("cancelled") << int(FakeProvisioningService::cancelled) << "expired";
        QTest::newRow("receipt expired") << int(FakeProvisioningService::receiptExpired) << "expired";
        QTest::newRow("revoked") << int(FakeProvisioningService::revoked) << "expired";
        QTest::newRow("committed, not acknowledged") << int(FakeProvisioningService::committedUnacknowledged)
                                                     << "recoveryRequired";
    }
    void serviceStates()
    {
        QFETCH(int, state);
        QFETCH(QString, outcome);
        PairingRig rig;
        const HostPairingChallenge challenge = rig.begin();
        rig.served().state = state;
        QString seen;
        // A state reaches the caller as a poll result or as an exception. Both are reduced to one
        // word here, so a single column can describe either.
        try {
            const HostPairingPollResult result = rig.poll(challenge.challengeId);
            QCOMPARE(result.state, HostPairingPollState::expired);
            seen = QStringLiteral("expired");
        } catch (const HostPresentationFailure &failure) {
            seen = hostPresentationFailureKindName(failure.kind());
        }
        QCOMPARE(seen, outcome);
        // The service's answer does not end the host's session; only its lifetime or a clean-up does.
        QVERIFY(rig.sessions.pairingSession(challenge.challengeId));
    }

    void approvalForAnotherCustomerIsRefused()
    {
        PairingRig rig;
        // Starting the code still succeeds; the refusal comes with the poll that brings the
        // approval and the customer it belongs to.
        rig.boundCustomer = QStringLiteral("7e0c9a1b-2c3d-4e5f-8a9b-0c1d2e3f4a5b");
        const HostPairingChallenge challenge = rig.begin();
        QVERIFY(rig.provisioningService.approve(challenge.code, kDeviceName));
        QCOMPARE(failureKindOf(rig.sessions.pollPairing(challenge.challengeId)), QStringLiteral("customerMismatch"));
        // The pairing session is still there after the refusal, but no approved session may be
        // attached to it.
        QCOMPARE(rig.sessions.pairingSession(challenge.challengeId)->approved, nullptr);
    }

    void clearingWipesEveryCode()
    {
        PairingRig rig;
        const HostPairingChallenge challenge = rig.begin();
        // Taken before the clean-up, which removes the session from the host's list and would
        // leave no way to look at the secret.
        const auto pairing = rig.sessions.pairingSession(challenge.challengeId);
        rig.sessions.clearTransientSetup();
        QVERIFY(wiped(pairing->session.sessionSecret()));
        QCOMPARE(rig.sessions.pairingSession(challenge.challengeId), nullptr);
        QCOMPARE(rig.poll(challenge.challengeId).state, HostPairingPollState::expired);
        // Clearing again with nothing in flight changes nothing.
        rig.sessions.clearTransientSetup();
    }

    void pairingApprovalCannotRefresh()
    {
        // Installed first, so that a warning from any later step would be caught.
        test::InstalledLogger logger;
        PairingRig rig;
        const HostPairingChallenge challenge = rig.begin();
        QVERIFY(rig.provisioningService.approve(challenge.code, kDeviceName));
        const auto approval = rig.poll(challenge.challengeId).approval;
        const auto session = rig.sessions.accountFor(approval->authorization.authorizationId, challenge.challengeId);
        int calls = 0;
        // Counts its runs and is refused each time, as a call with an expired token would be. The
        // co_return makes it a coroutine, so the error ends the task.
        const std::function<Task<int>()> refused = [&calls]() -> Task<int> {
            ++calls;
            throw ConnectError(ConnectCode::unauthenticated, QStringLiteral("expired"));
            co_return 0;
        };
        QString failure;
        try {
            test::await(rig.sessions.withAccountRefresh<int>(session, refused, [] { return true; }));
        } catch (const ConnectError &error) {
            failure = error.toString();
        }
        // The message is that of the missing refresh, not the "expired" thrown by the call, while
        // the code stays unauthenticated.
        QCOMPARE(failure, QStringLiteral("[unauthenticated] Account refresh unavailable"));
        // A repeat would make sense only with a new token. There is no refresh token to get one
        // with, so the call runs once and the service is not asked.
        QCOMPARE(calls, 1);
        QCOMPARE(rig.calls(test::FakeAccountService::kRefreshPath), size_t(0));
        // Nothing was ever stored for it, so nothing is worth a warning.
        QVERIFY(!logger.sink.hasTag(QStringLiteral("playback_host.account")));
        QCOMPARE(rig.storedToken(), std::nullopt);
    }

    void failedStartIsClassified()
    {
        PairingRig rig;
        // Makes the request that starts a pairing fail, so beginPairing has no code to return. The
        // caller must get a failure kind the screens can show, not the raw transport error.
        rig.provisioningService.failNext(FakeProvisioningService::kStartPairingPath, FakeProvisioningService::Failure::before);
        QCOMPARE(failureKindOf(rig.sessions.beginPairing()), QStringLiteral("networkUnavailable"));
    }
};

QAVI_TEST_MAIN(TestHostPairingSessions)
#include "tst_host_pairing_sessions.moc"
