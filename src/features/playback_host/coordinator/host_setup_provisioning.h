#pragma once

// The provisioning of the host's setup over its own transports: account calls carry the signed-in
// account's access token ("Bearer <token>"), calls made without one carry nothing, and a device's
// acknowledgement carries that device's own credential. Nothing here reads the single player's
// session or transports.

#include "features/playback_host/coordinator/host_coordinator_ports.h"

#include <QUrl>

class QNetworkAccessManager;

namespace qavi {

class Clock;
class RecoveryKeyOwner;
class SecureDeviceCredentialSink;
class SecureHostInstallationIdentityStore;
class SecureProvisioningOperationStore;
class SetupConnectTransportFactory;

class HostSetupProvisioningFactory {
public:
    // Borrows everything, which outlives the factory and every provisioning it makes.
    HostSetupProvisioningFactory(QNetworkAccessManager &network, QUrl baseUrl, const SetupConnectTransportFactory &setup,
                                 RecoveryKeyOwner &keys, SecureHostInstallationIdentityStore &identities,
                                 SecureDeviceCredentialSink &credentials, SecureProvisioningOperationStore &operations,
                                 const Clock &clock);

    // ArgumentError("bearerProof", …) for a blank or untrimmed token.
    std::shared_ptr<DeviceProvisioningCoordinator> make(const std::optional<QString> &accessToken) const;
    HostProvisioningFactory asFunction() const;

private:
    QNetworkAccessManager &m_network;
    QUrl m_baseUrl;
    const SetupConnectTransportFactory &m_setup;
    RecoveryKeyOwner &m_keys;
    SecureHostInstallationIdentityStore &m_identities;
    SecureDeviceCredentialSink &m_credentials;
    SecureProvisioningOperationStore &m_operations;
    const Clock &m_clock;
};

} // namespace qavi
