/*
 * Plays the service side of setting up a device, with one Operation per operation id as the state
 * that all calls share. An operation reaches a device in one step through registerDevice, or
 * through startPairing, a test's approve() and finalize, with pollPairing reporting the progress.
 * Both routes end in commit, which makes the device and its token; recover can then repeat the
 * sealed token until acknowledge closes the operation. respond() stands in front of the handlers
 * and applies the refusals and failures that a test has set up.
 */
#include "support/fake_connect_service_provisioning.h"

#include "qavi/music/v1/device.pb.h"
#include "support/recovery_receipt_sealer.h"

#include <QUuid>

namespace qavi::test {

using namespace music::v1;

namespace {

// Copies by size, not up to a terminator, because ids, keys and secrets may contain zero bytes.
QByteArray bytesOf(const std::string &value)
{
    return QByteArray(value.data(), qsizetype(value.size()));
}

std::string wire(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// Turns the 16 raw bytes of an id into its text form without braces, the form used for device zone
// ids and receipts.
QString uuidTextOf(const QByteArray &bytes)
{
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

template<typename Message>
bool parse(const RecordedRequest &request, Message &message)
{
    const QByteArray body = request.message();
    return message.ParseFromArray(body.constData(), int(body.size()));
}

// The size test comes first because the others index the array. The high half of byte 6 must be 4
// and the top two bits of byte 8 must be 10: 0x4C and 0x9A pass, while 0xC5 in byte 8 gives 0xC0
// and fails.
bool isV4(const QByteArray &bytes)
{
    return bytes.size() == 16 && (quint8(bytes[6]) >> 4) == 4 && (quint8(bytes[8]) & 0xC0) == 0x80;
}

FakeReply invalid(const char *why)
{
    return FakeReply::error(ConnectCode::invalidArgument, QString::fromLatin1(why));
}

} // namespace

FakeProvisioningService::FakeProvisioningService(FakeConnectService &service, bool installResponders)
    : m_service(service)
{
    // Without responders the service sends nothing here by itself; the caller has to route the
    // requests.
    if (!installResponders)
        return;
    // The path is captured by value because the loop variable refers into a list that is gone when
    // the loop ends.
    for (const QString &path : {kCapabilitiesPath, kRegisterPath, kStartPairingPath, kPollPairingPath, kFinalizePath,
                                kRecoverPath, kAcknowledgePath})
        m_service.setResponder(path, [this, path](const RecordedRequest &request) { return respond(path, request); });
}

// Names the same paths as the constructor's list and dispatch(); a new call has to be added in all
// three places.
bool FakeProvisioningService::handles(const QString &path)
{
    return path == kCapabilitiesPath || path == kRegisterPath || path == kStartPairingPath || path == kPollPairingPath
        || path == kFinalizePath || path == kRecoverPath || path == kAcknowledgePath;
}

// Runs the real handler only. Refusals and failures are applied in respond(), so calling this
// directly skips them.
FakeReply FakeProvisioningService::dispatch(const QString &path, const RecordedRequest &request)
{
    if (path == kCapabilitiesPath)
        return capabilitiesReply();
    if (path == kRegisterPath)
        return registerDevice(request);
    if (path == kStartPairingPath)
        return startPairing(request);
    if (path == kPollPairingPath)
        return pollPairing(request);
    if (path == kFinalizePath)
        return finalize(request);
    if (path == kRecoverPath)
        return recover(request);
    if (path == kAcknowledgePath)
        return acknowledge(request);
    return FakeReply::error(ConnectCode::unimplemented, QStringLiteral("not a provisioning call"));
}

// Replaces a refusal already set for the path, including its remaining count. Zero or a negative
// count clears it.
void FakeProvisioningService::refuseNext(const QString &path, FakeReply refusal, int times)
{
    if (times > 0)
        m_refusals[path] = {std::move(refusal), times};
    else
        m_refusals.erase(path);
}

FakeReply FakeProvisioningService::respond(const QString &path, const RecordedRequest &request)
{
    const auto refused = m_refusals.find(path);
    if (refused != m_refusals.end()) {
        // Copied before the entry may be erased, since erasing destroys the stored reply. With a
        // count of 2, the first request leaves 1, the second reaches 0 and erases the entry, and
        // the third is handled normally. A refused request returns before takeFailure(), so a
        // failure set for the same path waits.
        const FakeReply refusal = refused->second.first;
        if (--refused->second.second == 0)
            m_refusals.erase(refused);
        return refusal;
    }
    const Failure failure = takeFailure(path);
    if (failure == Failure::before) {
        if (path == kRegisterPath) {
            // The staff account's grant reached the service, the device was never made.
            RegisterDeviceRequest message;
            // Only the grant is recorded: no device id, token or host data. A later registration
            // with the same recovery secret can therefore complete this operation. An unreadable
            // request leaves no trace, but still gets the unavailable error.
            if (parse(request, message)) {
                const auto &input = message.modern_provisioning();
                Operation &operation = operations[bytesOf(input.operation_id())];
                operation.operationId = bytesOf(input.operation_id());
                operation.state = grantAuthorized;
                operation.publicKey = bytesOf(input.recovery_public_key());
                operation.recoverySecret = bytesOf(input.recovery_secret());
                operation.zoneId = QString::fromStdString(message.zone_id());
                operation.deviceName = QString::fromStdString(message.device_name());
            }
        }
        return FakeReply::error(ConnectCode::unavailable, QStringLiteral("service restarting"));
    }
    // For a failure "after", the handler has run and its changes stay; only the answer is lost. A
    // finalize lost this way has already made the device, and repeating it returns the same device
    // and token.
    FakeReply reply = dispatch(path, request);
    if (failure == Failure::after)
        return FakeReply::error(ConnectCode::unavailable, QStringLiteral("connection reset"));
    return reply;
}

FakeProvisioningService::Failure FakeProvisioningService::takeFailure(const QString &path)
{
    const auto it = m_failures.find(path);
    if (it == m_failures.end())
        return Failure::none;
    const Failure failure = it->second;
    // A failure is used once: the next request to the path is handled normally.
    m_failures.erase(it);
    return failure;
}

QString FakeProvisioningService::zoneIdText() const
{
    return uuidTextOf(zoneIdBytes);
}

FakeProvisioningService::Operation *FakeProvisioningService::operation(const QString &operationId)
{
    // The map is keyed by the 16 raw bytes, so the text id is converted before the lookup. An
    // unknown id gives nullptr and adds no entry.
    const QByteArray bytes = QUuid::fromString(operationId).toRfc4122();
    const auto it = operations.find(bytes);
    return it == operations.end() ? nullptr : &it->second;
}

bool FakeProvisioningService::removeDevice(const QString &deviceId)
{
    for (auto &[id, operation] : operations) {
        // Operations that have not been committed have an empty device id, so without the first
        // test an empty argument would match one of them.
        if (!deviceId.isEmpty() && operation.deviceId == deviceId) {
            // The entry and its token are kept, so that acknowledge() can still recognise the
            // removed player's credential and answer with the removal error.
            operation.state = revoked;
            return true;
        }
    }
    return false;
}

bool FakeProvisioningService::approve(const QString &code, const QString &deviceName)
{
    for (auto &[id, operation] : operations) {
        // Only a pending pairing can be approved, so using the same code twice returns false the
        // second time. Approval makes no device yet; finalize does that.
        if (operation.pairing && operation.code == code && operation.state == pendingAuthorization) {
            operation.state = grantAuthorized;
            operation.zoneId = zoneIdText();
            operation.deviceName = deviceName;
            return true;
        }
    }
    return false;
}

FakeReply FakeProvisioningService::capabilitiesReply() const
{
    GetDeviceSetupCapabilitiesResponse response;
    for (const quint32 version : capabilities)
        response.add_supported_protocol_versions(version);
    return FakeReply::message(response);
}

namespace {

// Taken from the service's current fields, not from the operation, so a test that changes them
// changes later answers for existing operations too. Ids travel here as raw bytes, whereas
// fillDevice writes the zone id as text.
void fillContext(const FakeProvisioningService &service, CustomerContext &context)
{
    context.set_customer_id(wire(service.customerId));
    context.set_customer_name(service.customerName.toStdString());
    context.set_zone_id(wire(service.zoneIdBytes));
    context.set_zone_name(service.zoneName.toStdString());
    context.set_branch_id(wire(service.branchId));
    context.set_branch_name(service.branchName.toStdString());
    context.set_max_devices(service.maxDevices);
}

void fillStatus(const FakeProvisioningService &service, const FakeProvisioningService::Operation &operation,
                ProvisioningOperationStatus &status)
{
    status.set_operation_id(wire(operation.operationId));
    // Converted by number, so the service's state values must match those of the protocol's enum.
    status.set_state(ProvisioningOperationState(operation.state));
    // A pending pairing carries only its id and state: the customer context and device name must
    // not show before someone has approved it.
    if (operation.state != FakeProvisioningService::pendingAuthorization && !operation.deviceName.isEmpty()) {
        fillContext(service, *status.mutable_authorized_customer_context());
        status.set_authorized_device_name(operation.deviceName.toStdString());
    }
}

// Every device is made in the service's one zone, in the canonical text of its id.
void fillDevice(const FakeProvisioningService &service, const FakeProvisioningService::Operation &operation,
                Device &device)
{
    device.set_id(operation.deviceId.toStdString());
    device.set_zone_id(service.zoneIdText().toStdString());
    device.set_name(operation.deviceName.toStdString());
    device.set_platform("linux");
    device.set_status(DEVICE_STATUS_ACTIVE);
}

// Checks lengths and presence only: secrets must be exactly 32 bytes, so 31 are refused, and the
// host id 16. The public key just has to be there.
bool validInput(const music::v1::ModernProvisioningInput &input)
{
    return isV4(bytesOf(input.operation_id())) && !input.recovery_public_key().empty()
        && input.recovery_secret().size() == 32 && input.host_attachment().host_id().size() == 16
        && !input.host_attachment().host_name().empty() && input.host_attachment().installation_secret().size() == 32;
}

} // namespace

void FakeProvisioningService::commit(Operation &operation)
{
    // Makes the device and token once. A repeated commit keeps both, which lets a client retry
    // after a lost answer without a second device. The counter is raised first: with devicesMade
    // at 2 the new id is "device-3".
    if (operation.deviceId.isEmpty()) {
        operation.deviceId = QStringLiteral("device-%1").arg(++devicesMade);
        operation.token = mintDeviceToken();
    }
    operation.state = committedUnacknowledged;
}

QString FakeProvisioningService::receiptFor(const Operation &operation) const
{
    // Built anew at each call from the stored key, operation id and token, so the operation must
    // have been committed first. registerDevice stores the key of the latest request, and that is
    // the key used here.
    return sealRecoveryReceipt(operation.publicKey, uuidTextOf(operation.operationId), operation.token.toUtf8());
}

FakeReply FakeProvisioningService::registerDevice(const RecordedRequest &request)
{
    RegisterDeviceRequest message;
    // All checks on the input come before the map lookup below, which creates an entry for an
    // unknown id. A refused request therefore leaves no half-made operation.
    if (!parse(request, message) || !validInput(message.modern_provisioning()) || message.zone_id().empty()
        || message.device_name().empty())
        return invalid("modern provisioning input required");
    const auto &input = message.modern_provisioning();
    const QByteArray id = bytesOf(input.operation_id());
    Operation &operation = operations[id];
    // An empty operationId marks an entry that was just created, so the secret is compared only
    // for an operation already known.
    if (!operation.operationId.isEmpty() && operation.recoverySecret != bytesOf(input.recovery_secret()))
        return FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("operation belongs to another host"));
    // grantAuthorized is let through by name, whatever its number, so that an operation left there
    // by a failure before the handler can be completed. A new entry is not judged by its initial
    // state.
    if (operation.state >= acknowledged && operation.state != grantAuthorized && !operation.operationId.isEmpty())
        return FakeReply::error(ConnectCode::failedPrecondition, QStringLiteral("operation is finished"));
    operation.operationId = id;
    operation.publicKey = bytesOf(input.recovery_public_key());
    operation.recoverySecret = bytesOf(input.recovery_secret());
    operation.hostId = bytesOf(input.host_attachment().host_id());
    operation.hostName = QString::fromStdString(input.host_attachment().host_name());
    operation.installationSecret = bytesOf(input.host_attachment().installation_secret());
    // The requested zone is recorded but not compared with the service's own; the answer names the
    // service's zone.
    operation.zoneId = QString::fromStdString(message.zone_id());
    operation.deviceName = QString::fromStdString(message.device_name());
    // Must come before the response is filled: the device id, the token for the receipt and the
    // reported state are all set here.
    commit(operation);

    RegisterDeviceResponse response;
    fillDevice(*this, operation, *response.mutable_device());
    response.set_zone_name(zoneName.toStdString());
    response.set_encrypted_device_token(receiptFor(operation).toStdString());
    fillStatus(*this, operation, *response.mutable_provisioning_status());
    fillContext(*this, *response.mutable_customer_context());
    return FakeReply::message(response);
}

FakeReply FakeProvisioningService::startPairing(const RecordedRequest &request)
{
    StartPairingRequest message;
    if (!parse(request, message) || !validInput(message.modern_provisioning()))
        return invalid("modern provisioning input required");
    const auto &input = message.modern_provisioning();
    const QByteArray id = bytesOf(input.operation_id());
    Operation &operation = operations[id];
    // A pending operation may start again. It then gets a new session id, code and secret, and
    // polling with the old session id finds nothing.
    if (!operation.operationId.isEmpty() && operation.state != pendingAuthorization)
        return FakeReply::error(ConnectCode::failedPrecondition, QStringLiteral("operation is not pending"));
    operation.operationId = id;
    operation.pairing = true;
    operation.state = pendingAuthorization;
    operation.publicKey = bytesOf(input.recovery_public_key());
    operation.recoverySecret = bytesOf(input.recovery_secret());
    operation.hostId = bytesOf(input.host_attachment().host_id());
    operation.hostName = QString::fromStdString(input.host_attachment().host_name());
    operation.installationSecret = bytesOf(input.host_attachment().installation_secret());
    ++m_sessionsMade;
    operation.pairingSessionId = QStringLiteral("session-%1").arg(m_sessionsMade);
    // Always six digits, and different from one session to the next: session 1 gives 100000 + 7919
    // = 107919 and session 2 gives 115838. The remainder keeps the sum below 1000000: for session
    // 114, 902766 leaves 2766, so the code is 102766.
    operation.code = QStringLiteral("%1").arg(100000 + m_sessionsMade * 7919 % 900000, 6, 10, QLatin1Char('0'));
    // 32 bytes that all hold the session number, so successive sessions have different secrets
    // that a test can predict.
    operation.sessionSecret = QByteArray(32, char(m_sessionsMade));

    StartPairingResponse response;
    response.set_pairing_session_id(operation.pairingSessionId.toStdString());
    response.set_code(operation.code.toStdString());
    // Only reported to the client: approve() and pollPairing() look at the state, not at elapsed
    // time.
    response.set_expires_in_seconds(600);
    response.set_session_secret(wire(operation.sessionSecret));
    fillStatus(*this, operation, *response.mutable_provisioning_status());
    return FakeReply::message(response);
}

FakeReply FakeProvisioningService::pollPairing(const RecordedRequest &request)
{
    PollPairingRequest message;
    if (!parse(request, message))
        return invalid("bad request");
    // Operations are keyed by operation id and a poll brings only the session id, so all of them
    // are searched.
    for (const auto &[id, operation] : operations) {
        if (operation.pairing && operation.pairingSessionId == QString::fromStdString(message.pairing_session_id())) {
            if (operation.sessionSecret != bytesOf(message.session_secret()))
                return FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("wrong session secret"));
            PollPairingResponse response;
            // True only between approval and finalize. Once the device is committed this is false
            // again, and the status below tells the two cases apart.
            response.set_claimed(operation.state == grantAuthorized);
            fillStatus(*this, operation, *response.mutable_provisioning_status());
            return FakeReply::message(response);
        }
    }
    return FakeReply::error(ConnectCode::notFound, QStringLiteral("no such pairing session"));
}

FakeReply FakeProvisioningService::finalize(const RecordedRequest &request)
{
    FinalizeDevicePairingRequest message;
    if (!parse(request, message))
        return invalid("bad request");
    // Uses find(), not the index operator, so an unknown id adds no entry. An operation made by
    // registerDevice is also reported as not found, because it never was a pairing.
    const auto it = operations.find(bytesOf(message.operation_id()));
    if (it == operations.end() || !it->second.pairing)
        return FakeReply::error(ConnectCode::notFound, QStringLiteral("no such operation"));
    Operation &operation = it->second;
    // All three secrets must equal those of the latest startPairing: the one the service handed
    // out and the two the client sent.
    if (operation.sessionSecret != bytesOf(message.session_secret())
        || operation.recoverySecret != bytesOf(message.recovery_secret())
        || operation.installationSecret != bytesOf(message.host_attachment().installation_secret()))
        return FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("wrong secret"));
    // The committed state is accepted so that a client whose first answer was lost can finalize
    // again; commit() then keeps the device and token. Before approval, or after acknowledgement,
    // the call is refused.
    if (operation.state != grantAuthorized && operation.state != committedUnacknowledged)
        return FakeReply::error(ConnectCode::failedPrecondition, QStringLiteral("pairing is not approved"));
    commit(operation);
    FinalizeDevicePairingResponse response;
    fillDevice(*this, operation, *response.mutable_device());
    response.set_encrypted_device_token(receiptFor(operation).toStdString());
    fillStatus(*this, operation, *response.mutable_provisioning_status());
    fillContext(*this, *response.mutable_customer_context());
    return FakeReply::message(response);
}

FakeReply FakeProvisioningService::recover(const RecordedRequest &request)
{
    RecoverDeviceProvisioningRequest message;
    if (!parse(request, message))
        return invalid("bad request");
    RecoverDeviceProvisioningResponse response;
    const auto it = operations.find(bytesOf(message.operation_id()));
    if (it == operations.end())
        return FakeReply::message(response); // unknown: no status
    const Operation &operation = it->second;
    // A known operation with the wrong secret is an error, unlike an unknown id, which succeeds
    // with an empty answer. Clients can tell the two apart.
    if (operation.recoverySecret != bytesOf(message.recovery_secret()))
        return FakeReply::error(ConnectCode::permissionDenied, QStringLiteral("wrong recovery secret"));
    fillStatus(*this, operation, *response.mutable_provisioning_status());
    // Changes only the state that is reported. The operation stays committed, so the device and
    // receipt still follow below, paired with the state the test chose; 0 turns this off.
    if (receiptInState != 0 && operation.state == committedUnacknowledged)
        response.mutable_provisioning_status()->set_state(ProvisioningOperationState(receiptInState));
    // The token is handed out again only until it is acknowledged. In any other state the answer
    // holds the status alone.
    if (operation.state == committedUnacknowledged) {
        fillDevice(*this, operation, *response.mutable_device());
        response.set_encrypted_device_token(receiptFor(operation).toStdString());
        fillContext(*this, *response.mutable_customer_context());
    }
    return FakeReply::message(response);
}

FakeReply FakeProvisioningService::acknowledge(const RecordedRequest &request)
{
    AcknowledgeDeviceProvisioningRequest message;
    if (!parse(request, message))
        return invalid("bad request");
    const auto it = operations.find(bytesOf(message.operation_id()));
    if (it == operations.end())
        return FakeReply::error(ConnectCode::notFound, QStringLiteral("no such operation"));
    Operation &operation = it->second;
    // The header must be exactly "Device " followed by the token. The empty test is needed because
    // an operation without a device would otherwise accept a bare "Device ".
    if (operation.token.isEmpty() || request.header("authorization") != "Device " + operation.token.toUtf8())
        return FakeReply::error(ConnectCode::unauthenticated, QStringLiteral("device credential required"));
    // A player removed at the service is gone with its credential, as for every other call.
    if (operation.state == revoked)
        return FakeReply::error(removedPlayerRefusal, QStringLiteral("unknown device credential"));
    // A repeated acknowledgement changes nothing and gets the same answer, so a client may safely
    // send it again. From here on recover() no longer returns the token.
    if (operation.state == committedUnacknowledged)
        operation.state = acknowledged;
    AcknowledgeDeviceProvisioningResponse response;
    fillStatus(*this, operation, *response.mutable_provisioning_status());
    return FakeReply::message(response);
}

} // namespace qavi::test
