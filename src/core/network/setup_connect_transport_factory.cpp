/*
 * Gives each setup proof its own transport over the shared network access, with the proof fixed
 * when the transport is created.
 */
#include "core/network/setup_connect_transport_factory.h"

#include "core/network/authorized_api_transport.h"
#include "core/utils/argument_error.h"

namespace qavi {

SetupConnectTransportFactory::SetupConnectTransportFactory(QNetworkAccessManager &network, QUrl baseUrl)
    : m_network(network), m_baseUrl(std::move(baseUrl))
{
}

std::unique_ptr<ApiTransport> SetupConnectTransportFactory::create(const QString &bearerProof) const
{
    const QString trimmed = bearerProof.trimmed();
    // A proof such as " abc" is refused, not trimmed: "abc" differs from what was passed.
    if (trimmed.isEmpty() || trimmed != bearerProof)
        throw ArgumentError(QStringLiteral("bearerProof"), QStringLiteral("must be non-empty"));
    const Credential credential{QStringLiteral("Bearer"), bearerProof};
    // The lambda owns a copy of the credential, so the transport doesn't depend on the caller's
    // string.
    return std::make_unique<AuthorizedApiTransport>(
        m_baseUrl, m_network, [credential]() -> std::optional<Credential> { return credential; });
}

} // namespace qavi
