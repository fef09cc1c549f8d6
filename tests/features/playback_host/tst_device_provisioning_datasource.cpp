/*
 * Checks how the provisioning datasource turns service replies into results or failures, and what
 * it puts on the wire. In the table tests a slot builds a valid protobuf reply, lets the row's
 * edit spoil or extend it, queues it on a fake Connect server and compares the outcome text. The
 * fixed ids, the shared operation id and the fill helpers keep requests, replies and expectations
 * in agreement, so a change to one constant usually needs a matching change in another. Replies
 * must be queued before the call that reads them. Two further tests cover argument lengths, which
 * must fail before any request, and the credential used for acknowledgement.
 */
#include "features/playback_host/data/device_provisioning_remote_datasource.h"
#include "qavi/music/v1/device.pb.h"
#include "support/fake_api_transport.h"
#include "support/fake_connect_service.h"
#include "support/test_helpers.h"
#include "support/test_main.h"

#include <QTest>

#include <functional>

using namespace qavi;
namespace pb = qavi::music::v1;
using test::FakeReply;

namespace {

const QString kProtocol = QStringLiteral("Invalid device provisioning response.");
// Stands in the outcome column for a call that succeeds, so it has to equal the text that
// test::failureOf gives when nothing was thrown.
const QString kOk = QStringLiteral("<no failure>");
// The raw 16 bytes go into bytes fields, while kZoneText spells the same id as lower-case
// hyphenated text. Change both together: registration compares the device's text id with the
// context's raw id.
const QByteArray kZone = QByteArray::fromHex("6b1d2c3e4f504a6b8c7d8e9fa0b1c2d3");
const QString kZoneText = QStringLiteral("6b1d2c3e-4f50-4a6b-8c7d-8e9fa0b1c2d3");
const QByteArray kCustomer = QByteArray::fromHex("2f1c6a3e8b9d4c1e9a7b6c5d4e3f2a1b");
const QByteArray kBranch = QByteArray::fromHex("1a2b3c4d5e6f40718293a4b5c6d7e8f9");

// The length is passed explicitly because ids are binary. Building the string from the pointer
// alone would stop at the first zero byte, which a generated id may contain.
std::string wire(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// The function-local static gives one id for the whole run, so the request and the faked reply
// name the same operation. Generating a new id per call would make the valid rows fail like the
// "another operation" rows.
RecoveryOperationId operation()
{
    static const RecoveryOperationId id = RecoveryOperationId::generate();
    return id;
}

void fillContext(pb::CustomerContext &context)
{
    context.set_customer_id(wire(kCustomer));
    context.set_customer_name("Quán Hạnh");
    context.set_zone_id(wire(kZone));
    context.set_zone_name("Sảnh chính");
    context.set_branch_id(wire(kBranch));
    context.set_branch_name("Chi nhánh 1");
    context.set_max_devices(5);
}

// The state is a plain wire number cast to the enum. The default 3 is read back as
// committedUnacknowledged, which suits registration and recovery; the start and poll tests pass 1.
void fillStatus(pb::ProvisioningOperationStatus &status, int state = 3)
{
    status.set_operation_id(wire(operation().wireBytes()));
    status.set_state(pb::ProvisioningOperationState(state));
}

// Here the zone id is text, whereas fillContext writes the same zone as raw bytes. A valid
// registration needs both forms to name one zone.
void fillDevice(pb::Device &device)
{
    device.set_id("device-1");
    device.set_zone_id(kZoneText.toStdString());
    device.set_name("Quầy bar");
    device.set_platform("linux");
    device.set_status(pb::DEVICE_STATUS_ACTIVE);
}

// Different fill letters tell the byte fields apart after encoding: the 32 'r' bytes, for
// instance, must turn up as recovery_secret in the sent request. The lengths matter, since the
// constructor throws on a secret of 31 bytes.
ModernProvisioningInput input()
{
    return ModernProvisioningInput(operation(), QByteArray(422, 'k'), QByteArray(32, 'r'), QByteArray(16, 'h'),
                                   QStringLiteral("Quầy"), QByteArray(32, 'i'));
}

// Member order is part of the setup. The transport needs the service's base URL and the datasource
// needs the transport, so each must be declared after what it uses. The lambda captures this, so a
// Setup must stay where it was built and not be copied or moved.
struct Setup {
    test::FakeConnectService service;
    test::FakeApiTransport transport{service.baseUrl()};
    QList<Credential> acknowledgedWith;
    // Builds a second transport to the same fake server, carrying the "Device" scheme and the
    // given token. The shared transport is left alone, which lets the acknowledgement test tell
    // the two apart by their authorization header.
    DeviceProvisioningRemoteDatasource remote{transport, [this](const DeviceScopedCredential &credential) {
                                                  auto own = std::make_unique<test::FakeApiTransport>(service.baseUrl());
                                                  own->currentCredential = Credential{QStringLiteral("Device"), credential.token};
                                                  return own;
                                              }};
};

// These procedure paths are the keys under which the fake server queues replies and files
// requests. A misspelt path would leave the call without its prepared reply.
const QString kStart = QStringLiteral("/qavi.music.v1.DeviceService/StartPairing");
const QString kPoll = QStringLiteral("/qavi.music.v1.DeviceService/PollPairing");
const QString kRegister = QStringLiteral("/qavi.music.v1.DeviceService/RegisterDevice");
const QString kFinalize = QStringLiteral("/qavi.music.v1.DeviceService/FinalizeDevicePairing");
const QString kRecover = QStringLiteral("/qavi.music.v1.DeviceService/RecoverDeviceProvisioning");
const QString kAcknowledge = QStringLiteral("/qavi.music.v1.DeviceService/AcknowledgeDeviceProvisioning");

using StartEdit = std::function<void(pb::StartPairingResponse &)>;
using PollEdit = std::function<void(pb::PollPairingResponse &)>;
using RegisterEdit = std::function<void(pb::RegisterDeviceResponse &)>;
using RecoverEdit = std::function<void(pb::RecoverDeviceProvisioningResponse &)>;

} // namespace

// The macro specialises a Qt template and so must stand at global scope, outside the anonymous
// namespace. Without the declarations, the std::function types could not be stored in test data
// columns.
Q_DECLARE_METATYPE(StartEdit)
Q_DECLARE_METATYPE(PollEdit)
Q_DECLARE_METATYPE(RegisterEdit)
Q_DECLARE_METATYPE(RecoverEdit)

class TestDeviceProvisioningDatasource : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row changes one thing in an otherwise valid reply, so a failure points to a single
    // rule. The secret is tried at 31 and 33 bytes around the accepted 32, which rules out a check
    // for a minimum or maximum alone.
    void startAnswers_data()
    {
        QTest::addColumn<StartEdit>("edit");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("valid") << StartEdit([](auto &) {}) << kOk;
        QTest::newRow("31-byte secret") << StartEdit([](auto &r) { r.set_session_secret(std::string(31, 's')); })
                                        << kProtocol;
        QTest::newRow("33-byte secret") << StartEdit([](auto &r) { r.set_session_secret(std::string(33, 's')); })
                                        << kProtocol;
        // A freshly generated id has the right length but differs from operation(), so the refusal
        // comes from the comparison and not from the format.
        QTest::newRow("another operation") << StartEdit([](auto &r) {
            r.mutable_provisioning_status()->set_operation_id(wire(RecoveryOperationId::generate().wireBytes()));
        }) << kProtocol;
        QTest::newRow("empty code") << StartEdit([](auto &r) { r.clear_code(); }) << kProtocol;
        QTest::newRow("no status") << StartEdit([](auto &r) { r.clear_provisioning_status(); }) << kProtocol;
        QTest::newRow("state 0") << StartEdit([](auto &r) { r.mutable_provisioning_status()->set_state(
                                        pb::PROVISIONING_OPERATION_STATE_UNSPECIFIED); })
                                 << kProtocol;
    }
    // The row's edit runs after all valid fields are set and before the reply is queued, so it can
    // overwrite or clear any of them.
    void startAnswers()
    {
        QFETCH(StartEdit, edit);
        QFETCH(QString, outcome);
        Setup s;
        pb::StartPairingResponse response;
        response.set_pairing_session_id("session-1");
        response.set_code("123456");
        response.set_expires_in_seconds(600);
        response.set_session_secret(std::string(32, 's'));
        fillStatus(*response.mutable_provisioning_status(), 1);
        edit(response);
        s.service.enqueue(kStart, FakeReply::message(response));
        QCOMPARE(test::failureOf(s.remote.startPairing(
                     ModernPairingStartRequest{QStringLiteral("linux"), QStringLiteral("0.15.1"), input()})),
                 outcome);
        // The request is decoded for the failing rows too. It has already left when the reply is
        // judged, so its content must be right whatever the outcome.
        pb::StartPairingRequest sent;
        const QByteArray body = s.service.requestsTo(kStart).at(0).message();
        QVERIFY(sent.ParseFromArray(body.constData(), int(body.size())));
        QCOMPARE(QByteArray::fromStdString(sent.modern_provisioning().operation_id()), operation().wireBytes());
        QCOMPARE(sent.modern_provisioning().recovery_secret(), std::string(32, 'r'));
        QCOMPARE(sent.modern_provisioning().host_attachment().host_name(), std::string("Quầy"));
        QCOMPARE(sent.platform(), std::string("linux"));
    }

    // The base reply holds a bare status, which is a valid pending answer. A device name needs a
    // customer context beside it: the name alone is refused, both together pass.
    void pollAnswers_data()
    {
        QTest::addColumn<PollEdit>("edit");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("pending") << PollEdit([](auto &) {}) << kOk;
        QTest::newRow("a clear token") << PollEdit([](auto &r) { r.set_device_token("qdv_clear"); }) << kProtocol;
        QTest::newRow("no status") << PollEdit([](auto &r) { r.clear_provisioning_status(); }) << kProtocol;
        QTest::newRow("authorized name without context") << PollEdit([](auto &r) {
            r.mutable_provisioning_status()->set_authorized_device_name("Quầy");
        }) << kProtocol;
        QTest::newRow("authorized") << PollEdit([](auto &r) {
            r.mutable_provisioning_status()->set_authorized_device_name("Quầy");
            fillContext(*r.mutable_provisioning_status()->mutable_authorized_customer_context());
        }) << kOk;
        // fillContext sets a limit of 5 and the edit then lowers it to 0, so the row differs from
        // the accepted "authorized" row in that number alone.
        QTest::newRow("authorized for 0 devices") << PollEdit([](auto &r) {
            r.mutable_provisioning_status()->set_authorized_device_name("Quầy");
            fillContext(*r.mutable_provisioning_status()->mutable_authorized_customer_context());
            r.mutable_provisioning_status()->mutable_authorized_customer_context()->set_max_devices(0);
        }) << kProtocol;
    }
    void pollAnswers()
    {
        QFETCH(PollEdit, edit);
        QFETCH(QString, outcome);
        Setup s;
        pb::PollPairingResponse response;
        fillStatus(*response.mutable_provisioning_status(), 1);
        edit(response);
        s.service.enqueue(kPoll, FakeReply::message(response));
        // The secret has the full 32 bytes. A shorter one would fail before the reply is read,
        // with the same text as a bad reply, and the failing rows would prove nothing.
        QCOMPARE(test::failureOf(s.remote.pollPairing(QStringLiteral("session-1"), QByteArray(32, 's'))), outcome);
    }

    void registrationAnswers_data()
    {
        QTest::addColumn<RegisterEdit>("edit");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("valid") << RegisterEdit([](auto &) {}) << kOk;
        // The reply's own zone name is checked against the one in the customer context, but an
        // empty name counts as not given. "Bếp" in the next row contradicts "Sảnh chính" and is
        // refused.
        QTest::newRow("empty zone name skips the comparison") << RegisterEdit([](auto &r) { r.clear_zone_name(); })
                                                              << kOk;
        QTest::newRow("another zone name") << RegisterEdit([](auto &r) { r.set_zone_name("Bếp"); }) << kProtocol;
        // The id is compared as exact text. The upper-case form names the same zone, yet it does
        // not equal the lower-case text made from the context's bytes.
        QTest::newRow("device zone id in upper case")
            << RegisterEdit([](auto &r) { r.mutable_device()->set_zone_id(kZoneText.toUpper().toStdString()); })
            << kProtocol;
        QTest::newRow("maxDevices 0") << RegisterEdit([](auto &r) { r.mutable_customer_context()->set_max_devices(0); })
                                      << kProtocol;
        QTest::newRow("a clear token") << RegisterEdit([](auto &r) { r.set_device_token("qdv_clear"); }) << kProtocol;
        QTest::newRow("no encrypted token") << RegisterEdit([](auto &r) { r.clear_encrypted_device_token(); })
                                            << kProtocol;
        QTest::newRow("no context") << RegisterEdit([](auto &r) { r.clear_customer_context(); }) << kProtocol;
        // One byte short of the 16 that an id takes, so no id text can be formed from it.
        QTest::newRow("15-byte branch id")
            << RegisterEdit([](auto &r) { r.mutable_customer_context()->set_branch_id(std::string(15, 'b')); })
            << kProtocol;
    }
    void registrationAnswers()
    {
        QFETCH(RegisterEdit, edit);
        QFETCH(QString, outcome);
        Setup s;
        pb::RegisterDeviceResponse response;
        fillDevice(*response.mutable_device());
        response.set_zone_name("Sảnh chính");
        response.set_encrypted_device_token("sealed");
        fillStatus(*response.mutable_provisioning_status());
        fillContext(*response.mutable_customer_context());
        edit(response);
        s.service.enqueue(kRegister, FakeReply::message(response));
        const ModernRegistrationRequest request{QStringLiteral("zone-1"), QStringLiteral("Quầy bar"),
                                                QStringLiteral("linux"), QStringLiteral("0.15.1"), input()};
        QCOMPARE(test::failureOf(s.remote.registerDevice(request)), outcome);
        // A refused reply yields no receipt, so the checks below apply to the accepted rows only.
        if (outcome != kOk)
            return;
        // The first call used up its queued reply and kept only the failure text. A second reply
        // is queued so that the same request can be sent again and its receipt examined.
        s.service.enqueue(kRegister, FakeReply::message(response));
        const ProvisioningReceipt receipt = test::await(s.remote.registerDevice(request));
        // These values show the conversions: raw customer bytes become hyphenated lower-case text,
        // DEVICE_STATUS_ACTIVE becomes "active", and wire state 3 becomes committedUnacknowledged.
        QCOMPARE(receipt.metadata.zoneId(), kZoneText);
        QCOMPARE(receipt.metadata.customerId(), QStringLiteral("2f1c6a3e-8b9d-4c1e-9a7b-6c5d4e3f2a1b"));
        QCOMPARE(receipt.metadata.status(), QStringLiteral("active"));
        QCOMPARE(receipt.encryptedDeviceToken, QStringLiteral("sealed"));
        QCOMPARE(receipt.status.state, ProvisioningOperationState::committedUnacknowledged);
    }

    void recoveryAnswers_data()
    {
        QTest::addColumn<RecoverEdit>("edit");
        QTest::addColumn<QString>("outcome"); // the state read and whether a receipt came, or the failure
        QTest::newRow("receipt") << RecoverEdit([](auto &) {}) << "3 receipt";
        // The device and token are still in this reply, but without a status the result is plain
        // "unavailable" with no receipt.
        QTest::newRow("no status") << RecoverEdit([](auto &r) { r.clear_provisioning_status(); }) << "unavailable";
        // Device and token are both removed, which is valid and means no receipt. The next two
        // rows remove one of them and are refused, so the two must come or be absent together.
        QTest::newRow("status only") << RecoverEdit([](auto &r) {
            r.clear_device();
            r.clear_encrypted_device_token();
            r.mutable_provisioning_status()->set_state(pb::PROVISIONING_OPERATION_STATE_EXPIRED);
        }) << "5";
        QTest::newRow("device without token") << RecoverEdit([](auto &r) { r.clear_encrypted_device_token(); })
                                              << kProtocol;
        QTest::newRow("token without device") << RecoverEdit([](auto &r) { r.clear_device(); }) << kProtocol;
        QTest::newRow("no context") << RecoverEdit([](auto &r) { r.clear_customer_context(); }) << kProtocol;
        QTest::newRow("another operation") << RecoverEdit([](auto &r) {
            r.mutable_provisioning_status()->set_operation_id(wire(RecoveryOperationId::generate().wireBytes()));
        }) << kProtocol;
    }
    void recoveryAnswers()
    {
        QFETCH(RecoverEdit, edit);
        QFETCH(QString, outcome);
        Setup s;
        pb::RecoverDeviceProvisioningResponse response;
        fillStatus(*response.mutable_provisioning_status());
        fillDevice(*response.mutable_device());
        response.set_encrypted_device_token("sealed");
        fillContext(*response.mutable_customer_context());
        edit(response);
        s.service.enqueue(kRecover, FakeReply::message(response));
        QString read;
        // Awaiting a failed call throws, and the catch puts the message into the same string that
        // a success fills. One column can then hold a state or a failure.
        try {
            const RecoveryResult result = test::await(s.remote.recover(operation(), QByteArray(32, 'r')));
            // Holds for the row without a status as well, so there the id must come from the
            // caller's argument and not from the reply.
            QVERIFY(result.status.operationId == operation());
            // The enumerator's value is one below the wire number, hence the added 1: wire state 3
            // is stored as 2 and printed as "3". The unavailable state is printed by name instead.
            read = result.status.state == ProvisioningOperationState::unavailable
                ? QStringLiteral("unavailable")
                : QString::number(int(result.status.state) + 1);
            if (result.receipt)
                read += u" receipt";
        } catch (const std::exception &error) {
            read = QString::fromUtf8(error.what());
        }
        QCOMPARE(read, outcome);
    }

    // Inputs of the wrong length fail before anything is sent.
    void wrongLengthsSendNothing()
    {
        // No reply is queued, because none of these calls may reach the server. Each passes one
        // argument a single byte off its length: 31 or 33 instead of 32, or 15 instead of 16.
        Setup s;
        QCOMPARE(test::failureOf(s.remote.pollPairing(QStringLiteral("session-1"), QByteArray(31, 's'))), kProtocol);
        QCOMPARE(test::failureOf(s.remote.recover(operation(), QByteArray(33, 'r'))), kProtocol);
        QCOMPARE(test::failureOf(s.remote.finalizePairing(QByteArray(16, 'h'), QStringLiteral("Quầy"), QByteArray(32, 'i'),
                                                          operation(), QByteArray(32, 'r'), QByteArray(31, 's'))),
                 kProtocol);
        QCOMPARE(test::failureOf(s.remote.finalizePairing(QByteArray(15, 'h'), QStringLiteral("Quầy"), QByteArray(32, 'i'),
                                                          operation(), QByteArray(32, 'r'), QByteArray(32, 's'))),
                 kProtocol);
        // Checked after the four calls above, this shows that the length tests come before
        // sending; the failure text alone could also stem from a bad reply.
        QVERIFY(s.service.requests().empty());
        // The constructor itself throws, with its own message instead of kProtocol, so the
        // expression is wrapped in a callable that can be run and caught.
        QCOMPARE(test::failureText([] {
                     ModernProvisioningInput(operation(), {}, QByteArray(31, 'r'), QByteArray(16, 'h'),
                                             QStringLiteral("Quầy"), QByteArray(32, 'i'));
                 }),
                 QStringLiteral("Invalid argument (input): invalid modern provisioning input"));
    }

    void acknowledgementUsesThePlayersCredential()
    {
        Setup s;
        s.service.enqueue(kAcknowledge, FakeReply::message(pb::AcknowledgeDeviceProvisioningResponse()));
        const DeviceScopedCredential credential{
            DeviceProvisioningMetadata(QStringLiteral("device-1"), kZoneText, QStringLiteral("Sảnh"),
                                       QStringLiteral("1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9"), QStringLiteral("CN"),
                                       QStringLiteral("Quầy"), QStringLiteral("linux"), QStringLiteral("active"),
                                       QStringLiteral("2f1c6a3e-8b9d-4c1e-9a7b-6c5d4e3f2a1b"), QStringLiteral("Hạnh"), 5),
            QStringLiteral("qdv_token")};
        test::await(s.remote.acknowledge(credential, operation()));
        const auto sent = s.service.requestsTo(kAcknowledge);
        QCOMPARE(sent.size(), size_t(1));
        // Setup puts no credential on the shared transport, so this header shows that the call
        // went through the one built by the factory. Scheme and token are joined by a blank.
        QCOMPARE(sent[0].header("authorization"), QByteArray("Device qdv_token"));
        // The caller's credential is untouched.
        QCOMPARE(credential.token, QStringLiteral("qdv_token"));
    }
};

// The .moc include below is needed because a class with Q_OBJECT is defined in a source file;
// without it the meta-object code would be missing at link time.
QAVI_TEST_GUILESS_MAIN(TestDeviceProvisioningDatasource)
#include "tst_device_provisioning_datasource.moc"
