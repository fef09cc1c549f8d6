/*
 * Runs the device provisioning coordinator against a fake service, a manual clock and an in-memory
 * secure store, and checks what is left after each success, failure or stop. A Host holds both
 * ends: the stores that outlive a restart and the fake service's operations, so a test can compare
 * the stored record with what the service believes. Most tests follow one path: arrange a failure,
 * run a setup, look at the record's phase and the recovery items, then run a new coordinator over
 * the same stores. Failures have to be armed before the call they are to hit. A registration
 * writes its record four times, as prepared, dispatching, committed and acknowledged, and
 * completeHostCommit then removes it.
 */
#include "core/json/stored_json.h"
#include "core/network/connect_error.h"
#include "core/platform/method_channel.h"
#include "core/platform/recovery_key_channel_handler.h"
#include "features/playback_host/data/device_credential_sink.h"
#include "features/playback_host/data/device_provisioning_coordinator.h"
#include "features/playback_host/data/device_provisioning_remote_datasource.h"
#include "features/playback_host/data/host_installation_identity_store.h"
#include "features/playback_host/data/provisioning_operation_store.h"
#include "features/playback_host/data/recovery_key_owner.h"
#include "qavi/music/v1/device.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/fake_connect_service_provisioning.h"
#include "support/in_memory_secure_store.h"
#include "support/manual_time.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

using namespace qavi;
using test::FakeProvisioningService;

namespace {

const QString kHost = QStringLiteral("Quầy thu ngân");
const QString kName = QStringLiteral("Quầy bar");
const QString kRecoveryRequired = QStringLiteral("Provisioning must be recovered before another setup attempt.");
// Has to equal the key under which the operation store made with the name "test" in Host keeps its
// record. CrashingStore counts only writes to this key, so with another text here no simulated
// crash would happen.
const QString kOperationItem = QStringLiteral("qavi.playback_host.provisioning.operation.test");

// The process ending right after a durable write: the write is kept, the step never goes on.
struct SimulatedCrash : std::runtime_error {
    SimulatedCrash() : std::runtime_error("simulated crash") {}
};

// The secure store of the host, in memory, that can stop the process after the n-th write of the
// operation record.
class CrashingStore final : public SecureStore {
public:
    Task<std::optional<QString>> read(QString key) override { co_return co_await inner.read(std::move(key)); }
    Task<> write(QString key, QString value) override
    {
        // Compared before the key is moved into the inner store; afterwards its content can no
        // longer be relied on.
        const bool record = key == kOperationItem;
        // The inner write is awaited before the throw, so the value is already stored when the
        // caller sees the failure. The tests that go on with a new coordinator depend on this
        // order.
        co_await inner.write(std::move(key), std::move(value));
        // Only writes of the operation record advance the counter; keys, identities and
        // credentials pass through uncounted. With crashAtRecordWrite at 3, record writes 1 and 2
        // return normally and the third is kept but throws.
        if (record && ++recordWrites == crashAtRecordWrite)
            throw SimulatedCrash();
    }
    Task<> remove(QString key) override { co_await inner.remove(std::move(key)); }

    // Public so that tests can look at the stored items and the read and write counts directly,
    // without passing through the crash logic.
    test::InMemorySecureStore inner;
    // Counts over the whole life of the Host and is not reset by a restart. A test sets
    // crashAtRecordWrite back to 0 before its second run.
    int recordWrites = 0;
    // The counter is raised before it is compared, so it is at least 1 at that point and 0 can
    // never match.
    int crashAtRecordWrite = 0; // 0: never
};

// A credential sink whose read-back differs from what was written.
class ForgetfulSink final : public SecureDeviceCredentialSink {
public:
    using SecureDeviceCredentialSink::SecureDeviceCredentialSink;
    // Only the returned copy is changed. The store keeps the right token, so a plain sink over the
    // same store still reads a credential that works.
    Task<std::optional<DeviceScopedCredential>> read(QString deviceId) override
    {
        auto credential = co_await SecureDeviceCredentialSink::read(std::move(deviceId));
        if (credential)
            credential->token += u'x';
        co_return credential;
    }
};

// Takes the operation id out of a recorded registration request, as text that can be compared with
// RecoveryOperationId::text(). The message carries the id as raw bytes, hence the conversion by
// uuidText.
QString operationIdOf(const test::RecordedRequest &request)
{
    music::v1::RegisterDeviceRequest message;
    const QByteArray body = request.message();
    message.ParseFromArray(body.constData(), int(body.size()));
    return uuidText(QByteArray::fromStdString(message.modern_provisioning().operation_id()));
}

// Everything a coordinator works over; a "restart" makes a new coordinator over the same stores.
struct Host {
    // Members are built in the order of their declaration, and later ones are given earlier ones:
    // fake and account need service, and the stores need secure. Keep that order when adding a
    // member.
    test::FakeConnectService service;
    FakeProvisioningService fake{service};
    test::FakeApiTransport account{service.baseUrl()};
    CrashingStore secure;
    MethodChannelRegistry registry;
    RecoveryKeyChannelHandler keyHandler{secure};
    // The factory gives each device credential a transport of its own, carrying that credential's
    // token, so calls made as the device do not change the credential of the account transport. It
    // captures this, so a Host has to stay where it was built.
    DeviceProvisioningRemoteDatasource remote{account, [this](const DeviceScopedCredential &credential) {
                                                  auto own = std::make_unique<test::FakeApiTransport>(service.baseUrl());
                                                  own->currentCredential = Credential{QStringLiteral("Device"), credential.token};
                                                  return std::unique_ptr<ApiTransport>(std::move(own));
                                              }};
    RecoveryKeyOwner keys{registry, secure};
    SecureHostInstallationIdentityStore identities{secure};
    SecureDeviceCredentialSink credentials{secure};
    SecureProvisioningOperationStore operations{secure, QStringLiteral("test")};
    test::ManualTime time;

    // Connects the two ends of the recovery key channel: calls made through the registry reach
    // keyHandler, which works over the same secure store as everything else here. This is why
    // recovery items show up in secure.inner.
    Host()
    {
        registry.setHandler(channels::kRecoveryKey.toString(),
                            [this](MethodCall call) { return keyHandler.handle(std::move(call)); });
    }

    // Without a sink the coordinator uses the plain credentials store; a given sink has to outlive
    // the coordinator. In calls such as test::await(host.coordinator()->recover()) the temporary
    // coordinator lives to the end of the full expression, so it is still there while its task
    // runs.
    std::unique_ptr<DeviceProvisioningCoordinator> coordinator(SecureDeviceCredentialSink *sink = nullptr)
    {
        return std::make_unique<DeviceProvisioningCoordinator>(remote, keys, identities, sink ? *sink : credentials,
                                                               operations, time);
    }

    // Reads through the same secure store as the coordinators, so a test that checks the store's
    // read count must do so before calling this.
    std::optional<LocalProvisioningOperation> record() { return test::await(operations.read()); }
    // Items of recovery keys and secrets still stored.
    int recoveryItems() const
    {
        int count = 0;
        // Goes by key prefix, whichever operation an item belongs to. A live operation accounts
        // for 2 items, its key and its secret, and an acknowledged one for 0, so a leftover of a
        // forgotten operation would show as a higher count.
        for (auto it = secure.inner.items.cbegin(); it != secure.inner.items.cend(); ++it)
            count += it.key().startsWith(u"qavi.playback_host.recovery.") ? 1 : 0;
        return count;
    }
    // Counts requests that reached the service, including those that were made to fail: a
    // registration failed once and sent again counts as 2.
    size_t calls(const QString &path) const { return service.requestsTo(path).size(); }
};

} // namespace

// Lets ConnectCode be a column type for QTest::addColumn and QFETCH. The macro has to stand
// outside any namespace and before the first use of the type in a test.
Q_DECLARE_METATYPE(qavi::ConnectCode)

class TestDeviceProvisioningCoordinator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The plain path with no failure: the credential returned, the one stored and the one the
    // service issued must all agree. Acknowledging does not remove the record; it stays until the
    // host reports its own commit.
    void registrationEndToEnd()
    {
        Host host;
        const ProvisioningCompletion done =
            test::await(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")));
        const auto *served = host.fake.operation(done.operationId.text());
        QVERIFY(served);
        QCOMPARE(done.credential.token, served->token);
        QCOMPARE(done.credential.metadata.deviceId(), served->deviceId);
        QCOMPARE(served->state, int(FakeProvisioningService::acknowledged));
        QCOMPARE(served->hostName, kHost);
        QVERIFY(test::await(host.credentials.read(served->deviceId))->sameAs(done.credential));
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::acknowledged);
        QCOMPARE(host.record()->platform, QStringLiteral("linux"));
        // The recovery key and secret are dropped once the operation is acknowledged, before the
        // host commit.
        QCOMPARE(host.recoveryItems(), 0);

        // Done by a new coordinator, which shows that the commit needs only the stored record and
        // nothing kept in memory by the one that registered.
        test::await(host.coordinator()->completeHostCommit(done.operationId));
        QCOMPARE(host.record(), std::nullopt);
        // The next setup is free to start.
        test::await(host.coordinator()->requireCompatibleRegistration(QStringLiteral("Kitchen"), QStringLiteral("zone-2")));
    }

    // Walks a pairing through its states: pending until the code is approved, then authorized,
    // then finalized into the same acknowledged record that a registration ends with.
    void pairingEndToEnd()
    {
        Host host;
        auto coordinator = host.coordinator();
        const ModernPairingSession session = test::await(coordinator->startPairing(kHost));
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::uncommitted);
        QCOMPARE(test::await(coordinator->pollPairing(session)).state, ProvisioningOperationState::pendingAuthorization);
        QVERIFY(host.fake.approve(session.code()));
        const ProvisioningStatus approved = test::await(coordinator->pollPairing(session));
        QCOMPARE(approved.state, ProvisioningOperationState::grantAuthorized);
        // The host never sent a device name when it started the pairing; this one comes back from
        // the service with the approval.
        QCOMPARE(approved.authorization->deviceName, QStringLiteral("Bar"));
        const ProvisioningCompletion done = test::await(coordinator->finalizePairing(kHost, session));
        QVERIFY(done.operationId == session.status().operationId);
        QCOMPARE(done.credential.token, host.fake.operation(done.operationId.text())->token);
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::acknowledged);
        // A new pairing while this one waits for its host commit.
        QCOMPARE(test::failureOf(host.coordinator()->startPairing(kHost)),
                 QStringLiteral("This provisioning operation has already completed."));
    }

    void oldServersAreRefusedBeforeTheRecordIsRead()
    {
        Host host;
        // With this set alone the coordinator treats the server as one without modern setup. It
        // must be in place before the first call, since the test expects all three entry points to
        // refuse.
        host.fake.capabilities = {2};
        const QString unsupported = QStringLiteral("This server does not support modern device setup.");
        auto coordinator = host.coordinator();
        QCOMPARE(test::failureOf(coordinator->registerDevice(kName, kHost, QStringLiteral("zone-1"))), unsupported);
        QCOMPARE(test::failureOf(coordinator->startPairing(kHost)), unsupported);
        // Built by hand because startPairing refuses here and so yields no session. Its state is
        // already grantAuthorized, so a missing approval cannot be what makes the finalization
        // fail.
        const ModernPairingSession session(QStringLiteral("s"), QStringLiteral("1"), 60, QByteArray(32, 's'),
                                           ProvisioningStatus{RecoveryOperationId::generate(),
                                                              ProvisioningOperationState::grantAuthorized, {}});
        QCOMPARE(test::failureOf(coordinator->finalizePairing(kHost, session)), unsupported);
        // No reads means the refusal comes before any look at stored state, and no writes means
        // that no key, identity or record was made for a setup that cannot run.
        QCOMPARE(host.secure.inner.reads, 0);
        QCOMPARE(host.secure.inner.writes, 0);
    }

    void emptyDeviceNameStoresNothing()
    {
        Host host;
        QCOMPARE(test::failureOf(host.coordinator()->registerDevice(QString(), kHost, QStringLiteral("zone-1"))),
                 QStringLiteral("Invalid argument (request): invalid provisioning request"));
        // The whole store is empty, not just the record: the name is checked before a key, an
        // installation identity or a record is written.
        QVERIFY(host.secure.inner.items.isEmpty());
    }

    // The process stops right after each durable write of the record; a new coordinator over the
    // same stores finishes the registration with one device, one token and nothing left over.
    // (A stop right after the record reached dispatching, before the request went out, leaves an
    // operation the service knows nothing of: that needs recovery, never a second request.)
    void registrationSurvivesACrashAfterEveryRecordWrite_data()
    {
        QTest::addColumn<int>("crashAt");
        // prepared, committed, acknowledged.
        for (int write : {1, 3, 4})
            QTest::addRow("after record write %d", write) << write;
    }
    void registrationSurvivesACrashAfterEveryRecordWrite()
    {
        QFETCH(int, crashAt);
        Host host;
        host.secure.crashAtRecordWrite = crashAt;
        // The store reports the stop of its write as its own failure; the write itself is kept.
        QCOMPARE(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1"))),
                 QStringLiteral("Provisioning operation state is unavailable."));
        // Shows that the stop came at the intended write and that nothing wrote the record again
        // on the way out.
        QCOMPARE(host.secure.recordWrites, crashAt);
        host.secure.crashAtRecordWrite = 0;
        const ProvisioningCompletion done =
            test::await(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")));
        // Counts over both runs. In row 1 the first run stopped before registering, so the second
        // makes the device; in rows 3 and 4 the device already existed and the second run must
        // take it up instead of making another.
        QCOMPARE(host.fake.devicesMade, 1);
        QCOMPARE(host.fake.operations.size(), size_t(1));
        QCOMPARE(done.credential.token, host.fake.operation(done.operationId.text())->token);
        QCOMPARE(host.fake.operation(done.operationId.text())->state, int(FakeProvisioningService::acknowledged));
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::acknowledged);
        QCOMPARE(host.recoveryItems(), 0);
        test::await(host.coordinator()->completeHostCommit(done.operationId));
        QCOMPARE(host.record(), std::nullopt);
    }

    // A recovery answered without a status proves nothing about the operation: the service may
    // have registered its player. Whether the stored operation is the asked one or another, it
    // stays with its recovery key, nothing is sent again, and the answer is that it needs recovery.
    void aRecoveryAnsweredWithoutAStatusKeepsTheOperation_data()
    {
        QTest::addColumn<bool>("sameOperation");
        QTest::newRow("another operation stored") << false;
        QTest::newRow("the asked operation stored") << true;
    }
    void aRecoveryAnsweredWithoutAStatusKeepsTheOperation()
    {
        QFETCH(bool, sameOperation);
        Host host;
        if (sameOperation) {
            // Registered at the service; the answer was lost.
            host.fake.failNext(FakeProvisioningService::kRegisterPath, FakeProvisioningService::Failure::after);
            // Only that it failed matters here. "<no failure>" is the text the helper gives when
            // the task completes.
            QVERIFY(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")))
                    != u"<no failure>");
            QCOMPARE(host.fake.devicesMade, 1);
        } else {
            test::await(host.coordinator()->startPairing(kHost));
        }
        // A copy taken before the service forgets the operation, to compare the record with after
        // the refusals.
        const LocalProvisioningOperation stored = *host.record();
        QCOMPARE(host.recoveryItems(), 2);
        // From now on the service answers this operation's recovery without a status.
        host.fake.operations.erase(stored.operationId.wireBytes());
        // The starting count differs by row: 1 where a registration was sent and its answer lost,
        // 0 where only a pairing was started. The later check is that it has not grown.
        const size_t registrations = host.calls(FakeProvisioningService::kRegisterPath);

        QCOMPARE(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1"))),
                 kRecoveryRequired);
        if (sameOperation)
            QCOMPARE(test::failureOf(host.coordinator()->recover()), kRecoveryRequired);
        else
            QCOMPARE(test::failureOf(host.coordinator()->requireCompatibleRegistration(kName, QStringLiteral("zone-1"))),
                     kRecoveryRequired);
        // Two refused calls have run by now, and both are expected to have asked the service. It
        // is a lower bound, so a call may ask more than once.
        QVERIFY(host.calls(FakeProvisioningService::kRecoverPath) >= 2);
        QCOMPARE(host.calls(FakeProvisioningService::kRegisterPath), registrations);
        // The record as it was, and its key and secret.
        QVERIFY(host.record());
        // Comparing the JSON covers each field that the record stores, so a changed device id or
        // zone would show up as well as a changed phase.
        QCOMPARE(toCompactJson(host.record()->toJson()), toCompactJson(stored.toJson()));
        QCOMPARE(host.recoveryItems(), 2);
        QVERIFY(test::await(host.keys.read(stored.operationId)).has_value());
    }

    // The process stops after the record reached dispatching and before the request went out; the
    // service then answers the recovery without a status, which needs recovery.
    void aStopBeforeTheRequestWentOutNeedsRecovery()
    {
        Host host;
        // Record write 2 is the step to dispatching, made before the request is sent. The stored
        // record then looks the same as after a lost answer, so only the service can tell the two
        // apart.
        host.secure.crashAtRecordWrite = 2;
        QCOMPARE(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1"))),
                 QStringLiteral("Provisioning operation state is unavailable."));
        host.secure.crashAtRecordWrite = 0;
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::dispatching);
        QCOMPARE(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1"))),
                 kRecoveryRequired);
        // Zero over both attempts: the first stopped before sending, and the second did not take
        // the missing status as leave to send.
        QCOMPARE(host.calls(FakeProvisioningService::kRegisterPath), size_t(0));
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::dispatching);
        QCOMPARE(host.recoveryItems(), 2);
    }

    // A record written by another version of the app is never taken up by a setup, even for the
    // same zone and name: only recover() resumes it.
    void aRecordOfAnotherAppVersionNeverMatches()
    {
        Host host;
        // Failure::before leaves the service with an authorized grant and no device, and the
        // record at dispatching. Failure::after makes the device and loses only the answer.
        host.fake.failNext(FakeProvisioningService::kRegisterPath, FakeProvisioningService::Failure::before);
        QVERIFY(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")))
                != u"<no failure>");
        LocalProvisioningOperation record = *host.record();
        // The value only has to differ from the version the app writes into its own records.
        record.appVersion = QStringLiteral("0.14.9");
        test::await(host.operations.write(record));

        QCOMPARE(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1"))),
                 kRecoveryRequired);
        QCOMPARE(test::failureOf(host.coordinator()->requireCompatibleRegistration(kName, QStringLiteral("zone-1"))),
                 kRecoveryRequired);
        // The one request is the failed one from the start of the test; neither refusal sent
        // another.
        QCOMPARE(host.calls(FakeProvisioningService::kRegisterPath), size_t(1));
        QCOMPARE(host.record()->appVersion, QStringLiteral("0.14.9"));
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::dispatching);
        // recover() resumes it: the service's grant stands, so it waits to be sent again.
        QCOMPARE(test::await(host.coordinator()->recover()), std::nullopt);
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::uncommitted);
    }

    // A receipt is taken up only in the state committed-unacknowledged: one that comes with any
    // other state needs recovery and stores nothing.
    void aReceiptCountsOnlyWhileCommittedAndUnacknowledged_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("acknowledged") << int(FakeProvisioningService::acknowledged);
        QTest::newRow("grant authorized") << int(FakeProvisioningService::grantAuthorized);
    }
    void aReceiptCountsOnlyWhileCommittedAndUnacknowledged()
    {
        QFETCH(int, state);
        Host host;
        host.fake.failNext(FakeProvisioningService::kRegisterPath, FakeProvisioningService::Failure::after);
        QVERIFY(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")))
                != u"<no failure>");
        // The device id has to come from the service's side, since the local record has none yet.
        // There is a single operation, so begin() is the right one.
        const QString deviceId = host.fake.operations.begin()->second.deviceId;
        QVERIFY(!deviceId.isEmpty());
        host.fake.receiptInState = state;

        QCOMPARE(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1"))),
                 kRecoveryRequired);
        QCOMPARE(test::failureOf(host.coordinator()->recover()), kRecoveryRequired);
        // One recovery for each of the two refused calls, registerDevice and recover.
        QCOMPARE(host.calls(FakeProvisioningService::kRecoverPath), size_t(2));
        QCOMPARE(host.calls(FakeProvisioningService::kAcknowledgePath), size_t(0));
        // The receipt did arrive, so this shows that its credential was dropped before it reached
        // the store, and the next check that the device id did not reach the record.
        QCOMPARE(test::await(host.credentials.read(deviceId)), std::nullopt);
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::dispatching);
        QCOMPARE(host.record()->deviceId, std::nullopt);
        QCOMPARE(host.recoveryItems(), 2);
        // Once the service answers in that state, the same operation finishes.
        host.fake.receiptInState = 0;
        QVERIFY(test::await(host.coordinator()->recover()).has_value());
        // The failed first request is still the only one: the receipt from the recovery was enough
        // to finish.
        QCOMPARE(host.calls(FakeProvisioningService::kRegisterPath), size_t(1));
    }

    void aLostRegistrationAnswerIsRecoveredWithoutASecondRegistration()
    {
        Host host;
        host.fake.failNext(FakeProvisioningService::kRegisterPath, FakeProvisioningService::Failure::after);
        // Asks for the ConnectError type, so the transport's own error must reach the caller and
        // not be wrapped in a general one.
        QCOMPARE(test::failureOf<ConnectError>(
                     host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1"))),
                 QStringLiteral("[unavailable] connection reset"));
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::dispatching);
        const ProvisioningCompletion done =
            test::await(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")));
        // The second setup found the record at dispatching, asked once through recovery, got the
        // receipt of the device already made and finished without registering again.
        QCOMPARE(host.calls(FakeProvisioningService::kRegisterPath), size_t(1));
        QCOMPARE(host.calls(FakeProvisioningService::kRecoverPath), size_t(1));
        QCOMPARE(done.credential.token, host.fake.operation(done.operationId.text())->token);
    }

    void aGrantWithoutDeviceSendsTheRegistrationAgain()
    {
        Host host;
        host.fake.failNext(FakeProvisioningService::kRegisterPath, FakeProvisioningService::Failure::before);
        QVERIFY(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")))
                    .contains(u"service restarting"));
        const QString operationId = host.record()->operationId.text();
        QCOMPARE(host.fake.operation(operationId)->state, int(FakeProvisioningService::grantAuthorized));
        const ProvisioningCompletion done =
            test::await(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")));
        const auto sent = host.service.requestsTo(FakeProvisioningService::kRegisterPath);
        QCOMPARE(sent.size(), size_t(2));
        // Both requests carry the same operation id, so the service sees one operation sent twice
        // and not two setups.
        QCOMPARE(operationIdOf(sent[0]), operationId);
        QCOMPARE(operationIdOf(sent[1]), operationId);
        QCOMPARE(done.operationId.text(), operationId);
    }

    // A refused acknowledgement is followed by the recovery of its operation: only the service's
    // word that the player was revoked sets the registration aside for a new player. Refused while
    // the player stands (permission denied, not found), the registration stays, and the same
    // setup repeated finishes the same player.
    void aRefusedAcknowledgementNeedsTheServicesWordThatThePlayerIsGone_data()
    {
        QTest::addColumn<ConnectCode>("code");
        QTest::addColumn<bool>("removed");
        QTest::newRow("permission denied, the player stands") << ConnectCode::permissionDenied << false;
        QTest::newRow("not found, the player stands") << ConnectCode::notFound << false;
        QTest::newRow("permission denied, the player removed") << ConnectCode::permissionDenied << true;
        QTest::newRow("not found, the player removed") << ConnectCode::notFound << true;
    }
    void aRefusedAcknowledgementNeedsTheServicesWordThatThePlayerIsGone()
    {
        QFETCH(ConnectCode, code);
        QFETCH(bool, removed);
        Host host;
        if (removed) {
            // In the removed rows the first acknowledgement fails without an answer about the
            // player, which leaves the record committed. The refusal code is given only later,
            // once the player has been removed.
            host.fake.failNext(FakeProvisioningService::kAcknowledgePath, FakeProvisioningService::Failure::before);
            host.fake.removedPlayerRefusal = code;
        } else {
            host.fake.refuseNext(FakeProvisioningService::kAcknowledgePath, test::FakeReply::error(code, u"refused"_qs));
        }
        const QString failed =
            test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")));
        const std::optional<LocalProvisioningOperation> first = host.record();
        // Checked first because the lines below dereference both the record and its device id.
        QVERIFY(first && first->deviceId);
        QCOMPARE(first->phase, LocalProvisioningPhase::committed);
        QCOMPARE(host.recoveryItems(), 2);
        QVERIFY(test::await(host.credentials.read(*first->deviceId)));
        if (!removed) {
            QCOMPARE(failed, u"The service refused the acknowledgement of this setup's player ([" + connectCodeName(code)
                                 + u"] refused), but did not report the player removed: its recovery reads committed, "
                                   u"unacknowledged");
        } else {
            QCOMPARE(failed, QStringLiteral("[unavailable] service restarting"));
            // Removed between the two setups, so the acknowledgement sent by the second is the
            // first to meet a missing player.
            QVERIFY(host.fake.removeDevice(*first->deviceId));
        }

        std::optional<ProvisioningCompletion> done;
        // The await runs inside failureText so that an unexpected failure shows its text in the
        // comparison. The result leaves the lambda through done, which is filled once this check
        // has passed.
        QCOMPARE(test::failureText([&] {
                     done = test::await(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")));
                 }),
                 QStringLiteral("<no failure>"));
        // With the player still there, the device is the same and one was made in total. With it
        // removed, the device is a new one, two were made, and the first operation is found among
        // those set aside.
        QCOMPARE(done->credential.metadata.deviceId() == *first->deviceId, !removed);
        QCOMPARE(host.fake.devicesMade, removed ? 2 : 1);
        QCOMPARE(host.fake.operation(done->operationId.text())->state, int(FakeProvisioningService::acknowledged));
        const std::vector<LocalProvisioningOperation> setAside = test::await(host.operations.readSetAside());
        QCOMPARE(setAside.size(), size_t(removed ? 1 : 0));
        if (removed) {
            QCOMPARE(setAside.front().operationId, first->operationId);
            QCOMPARE(setAside.front().deviceId, first->deviceId);
        }
    }

    // A refusal the service cannot be asked about (its recovery fails, or no recovery key is left
    // once the operation was acknowledged) keeps the operation: the next try finishes it.
    void aRefusalThatCannotBeCheckedKeepsTheOperation_data()
    {
        QTest::addColumn<bool>("acknowledgedBefore");
        QTest::addColumn<QString>("word");
        QTest::newRow("its recovery fails") << false << u"its recovery failed: [unavailable] service restarting"_qs;
        QTest::newRow("no recovery key is left")
            << true << u"its recovery key is gone, so the service cannot be asked"_qs;
    }
    void aRefusalThatCannotBeCheckedKeepsTheOperation()
    {
        QFETCH(bool, acknowledgedBefore);
        QFETCH(QString, word);
        Host host;
        if (acknowledgedBefore) {
            // Acknowledged, and the host's commit never came: the next setup acknowledges again.
            test::await(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")));
            QCOMPARE(host.recoveryItems(), 0);
        } else {
            // Hits only the recovery that follows the refused acknowledgement, so the next setup
            // is free to ask and finish.
            host.fake.failNext(FakeProvisioningService::kRecoverPath, FakeProvisioningService::Failure::before);
        }
        host.fake.refuseNext(FakeProvisioningService::kAcknowledgePath, test::FakeReply::http(401, "Unauthorized"));
        QCOMPARE(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1"))),
                 u"The service refused the acknowledgement of this setup's player ([unauthenticated] HTTP 401), but did "
                 u"not report the player removed: "
                     + word);
        QVERIFY(host.record() && host.record()->deviceId);
        // In the row acknowledged before, this is a step back: the record had reached acknowledged
        // and returns to committed after the refusal, so the next setup acknowledges again.
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::committed);

        const ProvisioningCompletion done =
            test::await(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")));
        QCOMPARE(done.credential.metadata.deviceId(), *host.record()->deviceId);
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::acknowledged);
        QCOMPARE(host.fake.devicesMade, 1);
        QCOMPARE(test::await(host.operations.readSetAside()).size(), size_t(0));
    }

    void aCredentialThatDoesNotReadBackIsRefused()
    {
        Host host;
        // Works over the same secure store as host.credentials, so what it writes can be read
        // later by the plain sink.
        ForgetfulSink forgetful(host.secure);
        QCOMPARE(test::failureOf(host.coordinator(&forgetful)->registerDevice(kName, kHost, QStringLiteral("zone-1"))),
                 QStringLiteral("The device credential could not be verified after storage."));
        const auto record = host.record();
        QCOMPARE(record->phase, LocalProvisioningPhase::committed);
        QVERIFY(record->deviceId);
        // The acknowledgement waits for the read-back. The service is not told that the credential
        // is held until the host has proved that it can read it.
        QCOMPARE(host.calls(FakeProvisioningService::kAcknowledgePath), size_t(0));
        // A resume acknowledges with the credential that is stored for the recorded device.
        const auto done = test::await(host.coordinator()->recover());
        QVERIFY(done);
        QCOMPARE(done->credential.metadata.deviceId(), *record->deviceId);
        QCOMPARE(host.calls(FakeProvisioningService::kAcknowledgePath), size_t(1));
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::acknowledged);
    }

    void anotherRegistrationWaitsForTheStoredOne()
    {
        Host host;
        host.fake.failNext(FakeProvisioningService::kRegisterPath, FakeProvisioningService::Failure::before);
        QVERIFY(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-B"))) != u"<no failure>");
        QCOMPARE(test::failureOf(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-A"))),
                 kRecoveryRequired);
        QCOMPARE(test::failureOf(host.coordinator()->requireCompatibleRegistration(kName, QStringLiteral("zone-A"))),
                 kRecoveryRequired);
        // A pairing is held back like a registration: there is one record slot, and starting would
        // overwrite an operation that may still finish.
        QCOMPARE(test::failureOf(host.coordinator()->startPairing(kHost)), kRecoveryRequired);
        // recover resumes the stored one (its grant stands: it goes back to uncommitted).
        QCOMPARE(test::await(host.coordinator()->recover()), std::nullopt);
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::uncommitted);
        // Still zone-B, the stored setup; the refused requests for zone-A left no trace in the
        // record.
        QCOMPARE(host.record()->zoneId, std::optional<QString>(QStringLiteral("zone-B")));
    }

    void pollingAnotherOperationNeedsRecovery()
    {
        Host host;
        auto coordinator = host.coordinator();
        const ModernPairingSession session = test::await(coordinator->startPairing(kHost));
        // Has the real session id, code and secret and differs in its operation id, so the refusal
        // rests on comparing that id with the stored record.
        const ModernPairingSession foreign(session.pairingSessionId(), session.code(), 600, session.sessionSecret(),
                                           ProvisioningStatus{RecoveryOperationId::generate(),
                                                              ProvisioningOperationState::pendingAuthorization, {}});
        QCOMPARE(test::failureOf(coordinator->pollPairing(foreign)), kRecoveryRequired);
        QCOMPARE(test::failureOf(coordinator->finalizePairing(kHost, foreign)), kRecoveryRequired);
    }

    void completeHostCommitNeedsAnAcknowledgedOperation()
    {
        Host host;
        // Used here only as a way to leave a registration at committed, short of its
        // acknowledgement.
        ForgetfulSink forgetful(host.secure);
        QVERIFY(test::failureOf(host.coordinator(&forgetful)->registerDevice(kName, kHost, QStringLiteral("zone-1")))
                != u"<no failure>");
        const auto record = host.record();
        QCOMPARE(record->phase, LocalProvisioningPhase::committed);
        const int keys = host.recoveryItems();
        QCOMPARE(keys, 2);
        // The refusal must leave the record and the recovery items alone, since a committed
        // operation still needs them to be resumed.
        QCOMPARE(test::failureOf(host.coordinator()->completeHostCommit(record->operationId)), kRecoveryRequired);
        QCOMPARE(host.record()->phase, LocalProvisioningPhase::committed);
        QCOMPARE(host.recoveryItems(), keys);
    }

    // A stored operation that the service will never commit and that holds no device is forgotten:
    // the setup goes on as if none was stored. One that holds a device stays and refuses.
    void deadOperations_data()
    {
        QTest::addColumn<int>("serviceState");
        QTest::addColumn<bool>("withDevice");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("expired") << int(FakeProvisioningService::expired) << false << "new code";
        QTest::newRow("cancelled") << int(FakeProvisioningService::cancelled) << false << "new code";
        QTest::newRow("receipt expired") << int(FakeProvisioningService::receiptExpired) << false << "new code";
        QTest::newRow("revoked") << int(FakeProvisioningService::revoked) << false << "new code";
        QTest::newRow("expired with a device") << int(FakeProvisioningService::expired) << true << kRecoveryRequired;
        // The contrast to the other rows: a pending operation is still alive, so starting again
        // must return the same operation and not a new code.
        QTest::newRow("still pending") << int(FakeProvisioningService::pendingAuthorization) << false << "same operation";
    }
    void deadOperations()
    {
        QFETCH(int, serviceState);
        QFETCH(bool, withDevice);
        QFETCH(QString, outcome);
        Host host;
        const ModernPairingSession first = test::await(host.coordinator()->startPairing(kHost));
        const RecoveryOperationId firstId = first.status().operationId;
        host.fake.operation(firstId.text())->state = serviceState;
        if (withDevice) {
            auto record = *host.record();
            // Only the local record gets a device; the service made none. That is enough to keep
            // the operation, because the record may be the one trace of a registered player.
            test::await(host.operations.write(record.copyWith(LocalProvisioningPhase::committed, QStringLiteral("device-9"))));
        }
        // Folds each way the second start can end into one text, so the table can name it. A new
        // operation id that came with the old code leaves the text empty and matches no row.
        QString result;
        try {
            const ModernPairingSession second = test::await(host.coordinator()->startPairing(kHost));
            if (second.status().operationId == firstId)
                result = QStringLiteral("same operation");
            else if (second.code() != first.code())
                result = QStringLiteral("new code");
        } catch (const std::exception &error) {
            result = QString::fromUtf8(error.what());
        }
        QCOMPARE(result, outcome);
        if (outcome == u"new code") {
            // The dead operation's key and secret are gone; the new one has its own.
            QCOMPARE(test::await(host.keys.read(firstId)), std::nullopt);
            // Two and not four: the items of the dead operation were removed, not merely left
            // unused.
            QCOMPARE(host.recoveryItems(), 2);
            QVERIFY(!(host.record()->operationId == firstId));
        }
        if (withDevice) {
            QVERIFY(host.record()->operationId == firstId);
            QCOMPARE(host.record()->deviceId, std::optional<QString>(QStringLiteral("device-9")));
            // Finalizing it still fails.
            QCOMPARE(test::failureOf(host.coordinator()->finalizePairing(kHost, first)), kRecoveryRequired);
        }
    }

    void aDeadPairingMetByARegistrationIsForgotten()
    {
        Host host;
        const ModernPairingSession pairing = test::await(host.coordinator()->startPairing(kHost));
        host.fake.operation(pairing.status().operationId.text())->state = FakeProvisioningService::expired;
        // The expired pairing is cleared inside the registration itself, with no recover() call in
        // between.
        const ProvisioningCompletion done =
            test::await(host.coordinator()->registerDevice(kName, kHost, QStringLiteral("zone-1")));
        QVERIFY(!(done.operationId == pairing.status().operationId));
        // Finalizing the forgotten pairing fails.
        QCOMPARE(test::failureOf(host.coordinator()->finalizePairing(kHost, pairing)), kRecoveryRequired);
    }

    // Here no later setup does the clearing: the finalization learns that the pairing is dead,
    // fails, and removes the record, so the next setup starts with an empty slot.
    void anExpiredPairingFailsItsFinalization()
    {
        Host host;
        const ModernPairingSession pairing = test::await(host.coordinator()->startPairing(kHost));
        host.fake.operation(pairing.status().operationId.text())->state = FakeProvisioningService::expired;
        QCOMPARE(test::failureOf(host.coordinator()->finalizePairing(kHost, pairing)), kRecoveryRequired);
        QCOMPARE(host.record(), std::nullopt);
    }
};

// The moc include after this line is needed because the Q_OBJECT class is defined in a .cpp and
// not in a header.
QAVI_TEST_GUILESS_MAIN(TestDeviceProvisioningCoordinator)
#include "tst_device_provisioning_coordinator.moc"
