#pragma once

#include "core/async/task.h"
#include "features/playback_host/domain/device_provisioning_values.h"

#include <QSet>

#include <functional>
#include <memory>

namespace qavi {

class ApiTransport;

// The host's client of the service's provisioning protocol: one unary DeviceService call per
// operation. It builds requests from the host's identifiers and secrets and checks every answer
// for completeness and consistency (DeviceProvisioningProtocolException otherwise); transport and
// service failures reach the caller unchanged. Stores nothing between calls.
class DeviceProvisioningRemoteDatasource {
public:
    // A transport that carries the given player's own device credential.
    using CredentialTransportFactory = std::function<std::unique_ptr<ApiTransport>(const DeviceScopedCredential &)>;

    // Borrows the account transport, which outlives the data source.
    DeviceProvisioningRemoteDatasource(ApiTransport &accountTransport, CredentialTransportFactory credentialTransport);

    Task<QSet<quint32>> getSetupCapabilities();
    Task<ModernPairingSession> startPairing(ModernPairingStartRequest request);
    // A secret of another length than 32 bytes fails before anything is sent.
    Task<ProvisioningStatus> pollPairing(QString pairingSessionId, QByteArray sessionSecret);
    Task<ProvisioningReceipt> registerDevice(ModernRegistrationRequest request);
    // Host id 16, installation, recovery and session secret 32 bytes each, else a failure before
    // anything is sent.
    Task<ProvisioningReceipt> finalizePairing(QByteArray hostId, QString hostName, QByteArray installationSecret,
                                              RecoveryOperationId operationId, QByteArray recoverySecret,
                                              QByteArray sessionSecret);
    Task<RecoveryResult> recover(RecoveryOperationId operationId, QByteArray recoverySecret);
    // Sent with the player's own credential; the answer is not read.
    Task<> acknowledge(DeviceScopedCredential credential, RecoveryOperationId operationId);

private:
    ApiTransport &m_accountTransport;
    CredentialTransportFactory m_credentialTransport;
};

} // namespace qavi
