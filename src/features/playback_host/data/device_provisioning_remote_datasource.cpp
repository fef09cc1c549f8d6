/*
 * Carries the provisioning calls to the service and turns its protobuf answers into the host's own
 * values, refusing answers that do not hold together. A call that sends secrets fills a message,
 * awaits the service, overwrites the secret fields whether the call succeeded or threw, and only
 * then examines the answer. Nothing is remembered between calls, so the caller has to keep the
 * operation id and the secrets and hand them in again. The acknowledgement alone travels over a
 * transport built from the new player's credential; the other calls share the account transport.
 */
#include "features/playback_host/data/device_provisioning_remote_datasource.h"

#include "core/crypto/secure_random.h"
#include "core/network/api_transport.h"
#include "core/storage/record_format_error.h"
#include "features/playback_host/data/host_secret_bytes.h"
#include "gen/qavi/music/v1/device_service_client.h"

namespace qavi {

using music::v1::DeviceServiceClient;
using music::v1::GetDeviceSetupCapabilitiesRequest;
using music::v1::GetDeviceSetupCapabilitiesResponse;
using music::v1::StartPairingRequest;
using music::v1::StartPairingResponse;
using music::v1::PollPairingRequest;
using music::v1::PollPairingResponse;
using music::v1::RegisterDeviceRequest;
using music::v1::RegisterDeviceResponse;
using music::v1::FinalizeDevicePairingRequest;
using music::v1::FinalizeDevicePairingResponse;
using music::v1::RecoverDeviceProvisioningRequest;
using music::v1::RecoverDeviceProvisioningResponse;
using music::v1::AcknowledgeDeviceProvisioningRequest;
using music::v1::Device;
using music::v1::CustomerContext;
using music::v1::HostAttachment;
using music::v1::ProvisioningOperationStatus;
using music::v1::DeviceStatus;

namespace {

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

// Makes a deep copy with an explicit length, so the result keeps its bytes after the protobuf
// field it came from is overwritten, and zero bytes inside an id or key do not cut it short.
QByteArray bytesOf(const std::string &value)
{
    return QByteArray(value.data(), qsizetype(value.size()));
}

// The length is passed along because the bytes are binary: built from the pointer alone, a 16-byte
// id whose third byte is zero would arrive as 2 bytes.
std::string wire(QByteArrayView bytes)
{
    return std::string(bytes.data(), size_t(bytes.size()));
}

// Overwrites a protobuf bytes field before the message goes away.
void wipeWire(std::string *value)
{
    // Overwrites in place and leaves the length as it was, so a wiped 32-byte field still holds 32
    // bytes and is still not empty. Null and empty fields are skipped.
    if (value && !value->empty())
        secureZero(value->data(), qsizetype(value->size()));
}

// Being noreturn, it can end a branch of a function that returns a value, as in the default case
// of operationState and the last handler of metadataFrom.
[[noreturn]] void protocolError()
{
    throw DeviceProvisioningProtocolException();
}

// Takes the raw number because a protobuf enum field can hold a value this build has no name for.
// Such a value, like the unspecified one, fails the call instead of being mapped to a state the
// coordinator would act on.
ProvisioningOperationState operationState(int wireState)
{
    switch (wireState) {
    case music::v1::PROVISIONING_OPERATION_STATE_PENDING_AUTHORIZATION:
        return ProvisioningOperationState::pendingAuthorization;
    case music::v1::PROVISIONING_OPERATION_STATE_GRANT_AUTHORIZED:
        return ProvisioningOperationState::grantAuthorized;
    case music::v1::PROVISIONING_OPERATION_STATE_COMMITTED_UNACKNOWLEDGED:
        return ProvisioningOperationState::committedUnacknowledged;
    case music::v1::PROVISIONING_OPERATION_STATE_ACKNOWLEDGED:
        return ProvisioningOperationState::acknowledged;
    case music::v1::PROVISIONING_OPERATION_STATE_EXPIRED:
        return ProvisioningOperationState::expired;
    case music::v1::PROVISIONING_OPERATION_STATE_CANCELLED:
        return ProvisioningOperationState::cancelled;
    case music::v1::PROVISIONING_OPERATION_STATE_RECEIPT_EXPIRED:
        return ProvisioningOperationState::receiptExpired;
    case music::v1::PROVISIONING_OPERATION_STATE_REVOKED:
        return ProvisioningOperationState::revoked;
    default:
        protocolError();
    }
}

std::optional<ProvisioningAuthorizationMetadata> authorization(const ProvisioningOperationStatus &status)
{
    // No customer context means nobody has authorized the operation yet, which is a normal answer.
    // A device name without a context contradicts itself and is refused.
    if (!status.has_authorized_customer_context()) {
        if (!status.authorized_device_name().empty())
            protocolError();
        return std::nullopt;
    }
    const CustomerContext &context = status.authorized_customer_context();
    // A malformed id is reported as the format error it is.
    ProvisioningAuthorizationMetadata metadata{uuidText(bytesOf(context.customer_id())),
                                               text(context.customer_name()),
                                               uuidText(bytesOf(context.zone_id())),
                                               text(context.zone_name()),
                                               uuidText(bytesOf(context.branch_id())),
                                               text(context.branch_name()),
                                               text(status.authorized_device_name()),
                                               context.max_devices()};
    // Once a context is present it must be complete. Protobuf delivers an unset text as empty and
    // an unset number as 0, so a context with all names filled in but max_devices left out fails
    // here on 0.
    if (metadata.customerName.isEmpty() || metadata.zoneName.isEmpty() || metadata.branchName.isEmpty()
        || metadata.deviceName.isEmpty() || metadata.maxDevices <= 0)
        protocolError();
    return metadata;
}

ProvisioningStatus statusFromResponse(const ProvisioningOperationStatus &status)
{
    RecoveryOperationId operationId = RecoveryOperationId::fromWire(bytesOf(status.operation_id()));
    const ProvisioningOperationState state = operationState(status.state());
    return ProvisioningStatus{std::move(operationId), state, authorization(status)};
}

// The status of an answer that must belong to `expected`.
ProvisioningStatus checkedStatus(bool present, const ProvisioningOperationStatus &status,
                                 const RecoveryOperationId &expected)
{
    // An empty id is caught here so that it counts as a protocol error and never reaches the id
    // parser.
    if (!present || status.operation_id().empty())
        protocolError();
    ProvisioningStatus converted = statusFromResponse(status);
    // Ties the answer to the request: a well-formed status of another operation must not be
    // recorded as progress of this one.
    if (!(converted.operationId == expected))
        protocolError();
    return converted;
}

// Unlike operationState, an unknown value is not an error here. The status is passed on as
// descriptive text, so a value this build does not know becomes "unspecified" and the player can
// still be set up.
QString deviceStatusText(DeviceStatus status)
{
    switch (status) {
    case music::v1::DEVICE_STATUS_ACTIVE:
        return QStringLiteral("active");
    case music::v1::DEVICE_STATUS_REVOKED:
        return QStringLiteral("revoked");
    default:
        return QStringLiteral("unspecified");
    }
}

// Joins the device and the customer context of one answer after checking that they describe the
// same zone. The expected zone name is optional: an empty one switches that comparison off, which
// finalizePairing and recover use because they pass none.
DeviceProvisioningMetadata metadataFrom(const Device &device, const CustomerContext &context,
                                        const QString &expectedZoneName)
{
    try {
        const QString deviceId = text(device.id());
        const QString zoneId = text(device.zone_id());
        const QString name = text(device.name());
        if (deviceId.isEmpty() || zoneId.isEmpty() || name.isEmpty())
            protocolError();
        const QString customerId = uuidText(bytesOf(context.customer_id()));
        const QString contextZoneId = uuidText(bytesOf(context.zone_id()));
        const QString branchId = uuidText(bytesOf(context.branch_id()));
        const QString customerName = text(context.customer_name());
        const QString zoneName = text(context.zone_name());
        const QString branchName = text(context.branch_name());
        if (customerName.isEmpty() || zoneName.isEmpty() || branchName.isEmpty() || context.max_devices() <= 0)
            protocolError();
        // The device carries its zone id as text and the context carries it as bytes, so the bytes
        // are turned into text first. The comparison is exact, including letter case.
        if (contextZoneId != zoneId)
            protocolError();
        if (!expectedZoneName.isEmpty() && expectedZoneName != zoneName)
            protocolError();
        return DeviceProvisioningMetadata(deviceId, zoneId, zoneName, branchId, branchName, name,
                                          text(device.platform()), deviceStatusText(device.status()), customerId,
                                          customerName, context.max_devices());
    } catch (const DeviceProvisioningProtocolException &) {
        // Passes on a refusal raised inside this block unchanged, ahead of the general handler
        // below.
        throw;
    } catch (const std::exception &) {
        // Malformed ids and values the metadata type rejects become the same protocol error,
        // whereas authorization lets the format error of a malformed id through.
        protocolError();
    }
}

// Copies the recovery secret and the installation secret into the message, so whoever calls this
// must run wipeInput on the same message once the call is over, on the failure path too.
void fillInput(const qavi::ModernProvisioningInput &target, music::v1::ModernProvisioningInput &message)
{
    message.set_operation_id(wire(target.operationId().wireBytes()));
    message.set_recovery_public_key(wire(target.recoveryPublicKey()));
    message.set_recovery_secret(wire(target.recoverySecret()));
    HostAttachment *host = message.mutable_host_attachment();
    host->set_host_id(wire(target.hostId()));
    host->set_host_name(target.hostName().toStdString());
    host->set_installation_secret(wire(target.installationSecret()));
}

void wipeInput(music::v1::ModernProvisioningInput *message)
{
    if (!message)
        return;
    // Only the two secrets are overwritten; the operation id, the public key and the host's id and
    // name stay readable. The presence test below matters because the mutable accessor would
    // otherwise create an empty host attachment.
    wipeWire(message->mutable_recovery_secret());
    if (message->has_host_attachment())
        wipeWire(message->mutable_host_attachment()->mutable_installation_secret());
}

} // namespace

// Keeps a reference to the account transport, which therefore has to outlive this object and any
// call still suspended. The factory is stored by value and used only by acknowledge.
DeviceProvisioningRemoteDatasource::DeviceProvisioningRemoteDatasource(ApiTransport &accountTransport,
                                                                       CredentialTransportFactory credentialTransport)
    : m_accountTransport(accountTransport), m_credentialTransport(std::move(credentialTransport))
{
}

// Reports the versions as a set, so duplicates in the answer collapse and an empty answer gives an
// empty set. Deciding whether a required version is among them is left to the caller.
Task<QSet<quint32>> DeviceProvisioningRemoteDatasource::getSetupCapabilities()
{
    const GetDeviceSetupCapabilitiesResponse response =
        co_await DeviceServiceClient(m_accountTransport).getDeviceSetupCapabilities(GetDeviceSetupCapabilitiesRequest());
    QSet<quint32> versions;
    for (const quint32 version : response.supported_protocol_versions())
        versions.insert(version);
    co_return versions;
}

Task<ModernPairingSession> DeviceProvisioningRemoteDatasource::startPairing(ModernPairingStartRequest request)
{
    StartPairingRequest message;
    message.set_platform(request.platform.toStdString());
    message.set_app_version(request.appVersion.toStdString());
    fillInput(request.input, *message.mutable_modern_provisioning());
    StartPairingResponse response;
    try {
        response = co_await DeviceServiceClient(m_accountTransport).startPairing(message);
    } catch (...) {
        // The handler catches everything so that the secrets are overwritten however the call
        // fails; the original exception then goes on to the caller unchanged.
        wipeInput(message.mutable_modern_provisioning());
        throw;
    }
    wipeInput(message.mutable_modern_provisioning());
    const QByteArray secret = bytesOf(response.session_secret());
    wipeWire(response.mutable_session_secret());
    QByteArray ownSecret(secret.constData(), secret.size());
    WipeOnExit wipeSecret(ownSecret);
    // The session secret must have exactly 32 bytes, the length pollPairing and finalizePairing
    // insist on. A 31-byte secret accepted here would produce a session that neither of them could
    // use.
    if (response.pairing_session_id().empty() || response.code().empty() || ownSecret.size() != 32)
        protocolError();
    ProvisioningStatus status = checkedStatus(response.has_provisioning_status(), response.provisioning_status(),
                                              request.input.operationId());
    co_return ModernPairingSession(text(response.pairing_session_id()), text(response.code()),
                                   response.expires_in_seconds(), ownSecret, std::move(status));
}

// The arguments are taken by value because this is a coroutine: its frame has to own them while
// the network call is suspended, when a caller's temporary may already be gone.
Task<ProvisioningStatus> DeviceProvisioningRemoteDatasource::pollPairing(QString pairingSessionId, QByteArray sessionSecret)
{
    if (sessionSecret.size() != 32)
        protocolError();
    PollPairingRequest message;
    message.set_pairing_session_id(pairingSessionId.toStdString());
    message.set_session_secret(wire(sessionSecret));
    PollPairingResponse response;
    try {
        response = co_await DeviceServiceClient(m_accountTransport).pollPairing(message);
    } catch (...) {
        wipeWire(message.mutable_session_secret());
        throw;
    }
    wipeWire(message.mutable_session_secret());
    // A device token in clear has no place in this protocol. Its presence is noted, its bytes are
    // overwritten, and only then is the answer refused, so the throw cannot skip the wipe.
    const bool clearToken = !response.device_token().empty();
    wipeWire(response.mutable_device_token());
    if (!response.has_provisioning_status() || clearToken)
        protocolError();
    // No operation id is passed in, so none is compared here; the returned status carries the id
    // the service named.
    co_return statusFromResponse(response.provisioning_status());
}

Task<ProvisioningReceipt> DeviceProvisioningRemoteDatasource::registerDevice(ModernRegistrationRequest request)
{
    RegisterDeviceRequest message;
    message.set_zone_id(request.zoneId.toStdString());
    message.set_device_name(request.deviceName.toStdString());
    message.set_platform(request.platform.toStdString());
    message.set_app_version(request.appVersion.toStdString());
    fillInput(request.input, *message.mutable_modern_provisioning());
    RegisterDeviceResponse response;
    try {
        response = co_await DeviceServiceClient(m_accountTransport).registerDevice(message);
    } catch (...) {
        wipeInput(message.mutable_modern_provisioning());
        throw;
    }
    wipeInput(message.mutable_modern_provisioning());
    const bool clearToken = !response.device_token().empty();
    wipeWire(response.mutable_device_token());
    // The token must come encrypted, and an answer that also holds one in clear is refused even if
    // everything else is in order.
    if (!response.has_device() || response.encrypted_device_token().empty() || clearToken
        || !response.has_customer_context())
        protocolError();
    ProvisioningStatus status = checkedStatus(response.has_provisioning_status(), response.provisioning_status(),
                                              request.input.operationId());
    // This answer names the zone a second time outside the context. When that name is filled in,
    // it has to equal the one in the context.
    DeviceProvisioningMetadata metadata =
        metadataFrom(response.device(), response.customer_context(), text(response.zone_name()));
    // The token is handed on still encrypted; nothing in this class decrypts it.
    co_return ProvisioningReceipt{std::move(status), std::move(metadata), text(response.encrypted_device_token())};
}

Task<ProvisioningReceipt> DeviceProvisioningRemoteDatasource::finalizePairing(
    QByteArray hostId, QString hostName, QByteArray installationSecret, RecoveryOperationId operationId,
    QByteArray recoverySecret, QByteArray sessionSecret)
{
    // Lengths are checked before anything is sent: 32 bytes for each of the three secrets and 16
    // for the host id. A host id of 15 bytes fails here without a network call.
    if (sessionSecret.size() != 32 || recoverySecret.size() != 32 || hostId.size() != 16
        || installationSecret.size() != 32)
        protocolError();
    FinalizeDevicePairingRequest message;
    message.set_operation_id(wire(operationId.wireBytes()));
    message.set_session_secret(wire(sessionSecret));
    message.set_recovery_secret(wire(recoverySecret));
    HostAttachment *host = message.mutable_host_attachment();
    host->set_host_id(wire(hostId));
    host->set_host_name(hostName.toStdString());
    host->set_installation_secret(wire(installationSecret));
    // Shared by the failure and the success path so that both overwrite the same three fields. It
    // captures the message by reference, which holds because both live in this coroutine's frame.
    const auto wipeMessage = [&message] {
        wipeWire(message.mutable_session_secret());
        wipeWire(message.mutable_recovery_secret());
        wipeWire(message.mutable_host_attachment()->mutable_installation_secret());
    };
    FinalizeDevicePairingResponse response;
    try {
        response = co_await DeviceServiceClient(m_accountTransport).finalizeDevicePairing(message);
    } catch (...) {
        wipeMessage();
        throw;
    }
    wipeMessage();
    if (!response.has_device() || response.encrypted_device_token().empty() || !response.has_customer_context())
        protocolError();
    ProvisioningStatus status =
        checkedStatus(response.has_provisioning_status(), response.provisioning_status(), operationId);
    DeviceProvisioningMetadata metadata = metadataFrom(response.device(), response.customer_context(), QString());
    co_return ProvisioningReceipt{std::move(status), std::move(metadata), text(response.encrypted_device_token())};
}

// Asks what became of an operation and has three good outcomes: no status at all, a status alone,
// or a status with a receipt from which the credential can be obtained again.
Task<RecoveryResult> DeviceProvisioningRemoteDatasource::recover(RecoveryOperationId operationId, QByteArray recoverySecret)
{
    if (recoverySecret.size() != 32)
        protocolError();
    RecoverDeviceProvisioningRequest message;
    message.set_operation_id(wire(operationId.wireBytes()));
    message.set_recovery_secret(wire(recoverySecret));
    RecoverDeviceProvisioningResponse response;
    try {
        response = co_await DeviceServiceClient(m_accountTransport).recoverDeviceProvisioning(message);
    } catch (...) {
        wipeWire(message.mutable_recovery_secret());
        throw;
    }
    wipeWire(message.mutable_recovery_secret());
    // Here a missing status is an answer, not an error. The state "unavailable" is set only at
    // this point, since operationState never returns it, and lets the caller tell it from a state
    // the service reported.
    if (!response.has_provisioning_status())
        co_return RecoveryResult{ProvisioningStatus{operationId, ProvisioningOperationState::unavailable, std::nullopt},
                                 std::nullopt};
    ProvisioningStatus status = checkedStatus(true, response.provisioning_status(), operationId);
    const bool hasToken = !response.encrypted_device_token().empty();
    // Neither device nor token means there is no player to hand out, so the status goes back
    // alone.
    if (!response.has_device() && !hasToken)
        co_return RecoveryResult{std::move(status), std::nullopt};
    // From here at least one of the two is present, and a receipt needs both and the context. A
    // device without a token, for example, is refused instead of being reported as a status alone.
    if (!response.has_device() || !hasToken || !response.has_customer_context())
        protocolError();
    DeviceProvisioningMetadata metadata = metadataFrom(response.device(), response.customer_context(), QString());
    // The status is copied into the receipt, not moved, because the result built next needs it as
    // well.
    ProvisioningReceipt receipt{status, std::move(metadata), text(response.encrypted_device_token())};
    co_return RecoveryResult{std::move(status), std::move(receipt)};
}

Task<> DeviceProvisioningRemoteDatasource::acknowledge(DeviceScopedCredential credential, RecoveryOperationId operationId)
{
    // The acknowledgement is sent over a transport made from the credential being acknowledged,
    // not over the account transport. The local pointer keeps that transport alive until the
    // awaited call has ended.
    std::unique_ptr<ApiTransport> transport = m_credentialTransport(credential);
    // Has to follow the factory call: wiped earlier, the token would reach the new transport
    // already overwritten.
    wipeText(credential.token);
    AcknowledgeDeviceProvisioningRequest message;
    message.set_operation_id(wire(operationId.wireBytes()));
    // The answer holds nothing that is used. Returning normally is the confirmation, and an
    // exception from the call reaches the caller as it is.
    co_await DeviceServiceClient(*transport).acknowledgeDeviceProvisioning(message);
}

} // namespace qavi
