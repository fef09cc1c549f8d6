/*
 * Builds provisioning coordinators that own the transports they talk through. make() picks the
 * account transport by whether a token was given, adds a function that builds a transport from a
 * device's credential, and puts both with the borrowed stores into one owning object. The caller
 * receives a pointer to the coordinator inside it, and that pointer keeps the whole object alive.
 */
#include "features/playback_host/coordinator/host_setup_provisioning.h"

#include "core/network/authorized_api_transport.h"
#include "core/network/setup_connect_transport_factory.h"
#include "features/playback_host/data/device_provisioning_remote_datasource.h"

namespace qavi {

namespace {

// The coordinator with the transports and data source it runs over.
class OwnedProvisioning {
public:
    // The data source is built from the member m_account, not from the parameter, which is already
    // empty after the move.
    OwnedProvisioning(std::unique_ptr<ApiTransport> account, DeviceProvisioningRemoteDatasource::CredentialTransportFactory
                                                                 credentialTransport,
                      RecoveryKeyOwner &keys, SecureHostInstallationIdentityStore &identities,
                      SecureDeviceCredentialSink &credentials, SecureProvisioningOperationStore &operations,
                      const Clock &clock)
        : m_account(std::move(account)), m_remote(*m_account, std::move(credentialTransport)),
          m_coordinator(m_remote, keys, identities, credentials, operations, clock)
    {
    }
    DeviceProvisioningCoordinator &coordinator() { return m_coordinator; }

private:
    // The order of these three members matters: each is built over the one before it. Destruction
    // runs in reverse, so the coordinator goes before its data source, and the data source before
    // its transport.
    std::unique_ptr<ApiTransport> m_account;
    DeviceProvisioningRemoteDatasource m_remote;
    DeviceProvisioningCoordinator m_coordinator;
};

} // namespace

HostSetupProvisioningFactory::HostSetupProvisioningFactory(QNetworkAccessManager &network, QUrl baseUrl,
                                                           const SetupConnectTransportFactory &setup,
                                                           RecoveryKeyOwner &keys,
                                                           SecureHostInstallationIdentityStore &identities,
                                                           SecureDeviceCredentialSink &credentials,
                                                           SecureProvisioningOperationStore &operations,
                                                           const Clock &clock)
    : m_network(network), m_baseUrl(std::move(baseUrl)), m_setup(setup), m_keys(keys), m_identities(identities),
      m_credentials(credentials), m_operations(operations), m_clock(clock)
{
}

std::shared_ptr<DeviceProvisioningCoordinator> HostSetupProvisioningFactory::make(const std::optional<QString> &accessToken) const
{
    // The choice depends on whether a token is present, not on its text: an empty string still
    // goes to the setup factory. Without a token the credential function returns none.
    std::unique_ptr<ApiTransport> account =
        accessToken ? m_setup.create(*accessToken)
                    : std::make_unique<AuthorizedApiTransport>(m_baseUrl, m_network,
                                                              []() -> std::optional<Credential> { return std::nullopt; });
    // The function below captures this pointer and a copy of the URL instead of the factory
    // itself, because it is called later, from within the provisioning.
    QNetworkAccessManager *network = &m_network;
    const QUrl baseUrl = m_baseUrl;
    auto credentialTransport = [network, baseUrl](const DeviceScopedCredential &credential) {
        // The credential is copied into the transport's function, so the transport keeps
        // presenting this one device's token and does not depend on the lifetime of the argument.
        const Credential own{QStringLiteral("Device"), credential.token};
        return std::unique_ptr<ApiTransport>(std::make_unique<AuthorizedApiTransport>(
            baseUrl, *network, [own]() -> std::optional<Credential> { return own; }));
    };
    auto owned = std::make_shared<OwnedProvisioning>(std::move(account), std::move(credentialTransport), m_keys,
                                                     m_identities, m_credentials, m_operations, m_clock);
    // This shared pointer points at the coordinator but shares ownership of the OwnedProvisioning
    // around it. When its last copy goes, the coordinator, data source and account transport go
    // together.
    return std::shared_ptr<DeviceProvisioningCoordinator>(owned, &owned->coordinator());
}

HostProvisioningFactory HostSetupProvisioningFactory::asFunction() const
{
    // The function captures this factory by pointer, so it must not be called after the factory is
    // gone. Each call builds a separate provisioning.
    return [this](std::optional<QString> accessToken) { return make(accessToken); };
}

} // namespace qavi
