#pragma once

// Adds one player to the playback host through the service's provisioning protocol, crash-safe
// and resumable: every step that has an effect outside the host is preceded by a durable write
// of the operation record, and every call first resumes whatever the record says was under way.

#include "core/async/task.h"
#include "features/playback_host/domain/device_provisioning_values.h"

#include <optional>
#include <stdexcept>

namespace qavi {

class Clock;
class DeviceProvisioningRemoteDatasource;
class HostInstallationIdentity;
class RecoveryKeyMaterial;
class RecoveryKeyOwner;
class SecureDeviceCredentialSink;
class SecureHostInstallationIdentityStore;
class SecureProvisioningOperationStore;

// "This server does not support modern device setup."
class ModernProvisioningUnsupportedException : public std::runtime_error {
public:
    ModernProvisioningUnsupportedException();
};
// "Provisioning must be recovered before another setup attempt."
class ProvisioningRecoveryRequiredException : public std::runtime_error {
public:
    ProvisioningRecoveryRequiredException();

protected:
    explicit ProvisioningRecoveryRequiredException(const std::string &message);
};
// The service reports the operation's player removed (revoked): asked after it refused the
// player's acknowledgement, or on resuming the operation. Its operation can never be finished.
// "The service no longer knows the player of this setup: <the service's answer>"
class ProvisionedPlayerGoneException : public ProvisioningRecoveryRequiredException {
public:
    explicit ProvisionedPlayerGoneException(const QString &serviceAnswer);
};
// The service refused the acknowledgement of the operation's player, but did not report the player
// removed when its recovery was asked (or could not be asked). The refusal may come from something
// in front of the service or pass by itself: the operation is kept for the next try.
// "The service refused the acknowledgement of this setup's player (<refusal>), but did not report
// the player removed: <what its recovery said>"
class ProvisioningAcknowledgementRefusedException : public std::runtime_error {
public:
    ProvisioningAcknowledgementRefusedException(const QString &refusal, const QString &serviceWord);
};
// "This provisioning operation has already completed."
class ProvisioningAlreadyCompletedException : public std::runtime_error {
public:
    ProvisioningAlreadyCompletedException();
};
// "The device credential could not be verified after storage."
class ProvisioningCredentialPersistenceException : public std::runtime_error {
public:
    ProvisioningCredentialPersistenceException();
};

// A finished provisioning: the operation and the credential as read back from the sink.
struct ProvisioningCompletion {
    RecoveryOperationId operationId;
    DeviceScopedCredential credential;
};

class DeviceProvisioningCoordinator {
public:
    static constexpr quint32 kRequiredProtocolVersion = 1;

    // Borrows its collaborators, which outlive it; the clock stamps a registration set aside.
    DeviceProvisioningCoordinator(DeviceProvisioningRemoteDatasource &remote, RecoveryKeyOwner &keys,
                                  SecureHostInstallationIdentityStore &identities,
                                  SecureDeviceCredentialSink &credentials, SecureProvisioningOperationStore &operations,
                                  const Clock &clock);

    // Registers a new player for a zone with the staff account of the data source's transport.
    // The registration stored for this zone and name is resumed first; only when the service
    // reports its player revoked is it set aside and a new player registered. Any other failure
    // (a refused acknowledgement the service does not confirm, the network) keeps it for the next
    // try and fails the call.
    // With no operation stored, the newest registration set aside for this zone and name is taken
    // back and resumed first, as its player may already stand at the service; it stays set aside
    // until that resume is acknowledged. When the service reports its player revoked, it leaves the
    // list with its credential and recovery key, and a new player is registered; when the service
    // will never commit it (and made no player), it stays set aside and a new player is registered.
    // Any other failure puts it back with what the attempt learned (its device id, once the
    // service handed out its player) and fails the call.
    Task<ProvisioningCompletion> registerDevice(QString deviceName, QString hostName, QString zoneId);
    Task<ModernPairingSession> startPairing(QString hostName);
    // The status of the session's operation; the record is not touched.
    Task<ProvisioningStatus> pollPairing(ModernPairingSession session);
    // Finishes a pairing once its code has been approved.
    Task<ProvisioningCompletion> finalizePairing(QString hostName, ModernPairingSession session);
    // Resumes the stored operation, if any.
    Task<std::optional<ProvisioningCompletion>> recover();
    // Forgets an acknowledged operation once the host has committed its player.
    Task<> completeHostCommit(RecoveryOperationId operationId);
    // Fails unless nothing is stored or the stored operation is a registration for this zone and
    // device name (a stored operation that the service reports dead and that holds no device is
    // forgotten first).
    Task<> requireCompatibleRegistration(QString deviceName, QString zoneId);
    // Fails unless the service supports the modern protocol.
    Task<> requireModernCapability();

private:
    struct Resumed;

    // Resumes the stored registration; none when the service refused its player and it was set aside.
    Task<std::optional<ProvisioningCompletion>> registerCurrent(LocalProvisioningOperation record, QString hostName);
    Task<std::optional<ProvisioningCompletion>> registerTakenBack(LocalProvisioningOperation record, QString hostName);
    // Resumes `operation` (none: a new one is created), then sends the registration; none only
    // when `keepDead` and the service will never commit `operation` (it is then left as it is),
    // ProvisionedPlayerGoneException when `keepDead` and the service revoked it.
    Task<std::optional<ProvisioningCompletion>> registerFrom(std::optional<LocalProvisioningOperation> operation,
                                                             QString deviceName, QString hostName, QString zoneId,
                                                             bool keepDead);
    // Removes the registration taken back from the set-aside list, whose player the service
    // revoked: its credential, its recovery key, the copy being resumed and its list entry. Best
    // effort: a failure is logged.
    Task<> forgetRevokedSetAside(RecoveryOperationId operationId, std::optional<QString> deviceId);
    Task<std::optional<LocalProvisioningOperation>> setAsideMatch(const QString &zoneId, const QString &deviceName);
    Task<std::optional<LocalProvisioningOperation>> matchingRecord(LocalProvisioningKind kind,
                                                                   std::optional<QString> zoneId,
                                                                   std::optional<QString> deviceName);
    Task<LocalProvisioningOperation> activeOperation(RecoveryOperationId operationId,
                                                     std::optional<LocalProvisioningKind> kind);
    Task<RecoveryKeyMaterial> recoveryMaterial(RecoveryOperationId operationId);
    Task<LocalProvisioningOperation> createOperation(LocalProvisioningKind kind, std::optional<QString> zoneId,
                                                     std::optional<QString> deviceName);
    Task<> createAndVerifyMaterial(RecoveryOperationId operationId);
    Task<ProvisioningCompletion> persistAndAcknowledge(ProvisioningReceipt receipt, RecoveryOperationId operationId);
    Task<> finishAcknowledgement(RecoveryOperationId operationId);
    Task<Resumed> resume(LocalProvisioningOperation operation);
    // resume, and an operation the service will never commit is forgotten.
    Task<Resumed> resumeStored(LocalProvisioningOperation operation);
    Task<> acknowledge(const DeviceScopedCredential &credential, RecoveryOperationId operationId);
    Task<std::optional<DeviceScopedCredential>> storedCredentialOf(std::optional<QString> deviceId);
    Task<ProvisioningCompletion> acknowledgeStored(LocalProvisioningOperation operation, DeviceScopedCredential credential);
    Task<> discard(RecoveryOperationId operationId);

    DeviceProvisioningRemoteDatasource &m_remote;
    RecoveryKeyOwner &m_keys;
    SecureHostInstallationIdentityStore &m_identities;
    SecureDeviceCredentialSink &m_credentials;
    SecureProvisioningOperationStore &m_operations;
    const Clock &m_clock;
};

} // namespace qavi
