/*
 * Puts a closed flag in front of an AuthorizedApiTransport that runs on a network access owned by
 * this object, so one close() ends this runtime's calls and stops further use of its credential.
 */
#include "core/network/device_runtime_transport.h"

#include "core/network/timed_network_access.h"

namespace qavi {

DeviceRuntimeTransport::DeviceRuntimeTransport(QUrl baseUrl, Scheduler &scheduler, CredentialSource source,
                                               RejectionReaction onRejected)
    : m_network(std::make_unique<TimedNetworkAccess>(scheduler))
{
    // m_inner borrows *m_network, so the network is built first; being declared later, m_inner is
    // also destroyed first.
    m_inner = std::make_unique<AuthorizedApiTransport>(std::move(baseUrl), *m_network, std::move(source),
                                                       std::move(onRejected));
}

DeviceRuntimeTransport::~DeviceRuntimeTransport() = default;

QNetworkAccessManager &DeviceRuntimeTransport::network()
{
    return *m_network;
}

std::optional<Credential> DeviceRuntimeTransport::credential()
{
    return m_closed ? std::nullopt : m_inner->credential();
}

void DeviceRuntimeTransport::onUnauthenticated(const Credential &sent)
{
    if (!m_closed)
        m_inner->onUnauthenticated(sent);
}

void DeviceRuntimeTransport::close()
{
    if (m_closed)
        return;
    // Set before the signal is cancelled, so code that reacts to it and calls close() again
    // returns at the check above.
    m_closed = true;
    m_signal.cancel();
    m_network->close();
}

} // namespace qavi
