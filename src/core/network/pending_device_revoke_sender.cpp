#include "core/network/pending_device_revoke_sender.h"

#include "core/async/with_timeout.h"
#include "core/network/authorized_api_transport.h"

#include <memory>

namespace qavi {

namespace {

// The call keeps its transport: after a time-out the call may still be running in the background.
Task<> revokeWith(DeviceRevokeSender &rpc, std::unique_ptr<ApiTransport> transport, QString deviceId,
                  CancellationToken cancel)
{
    co_await rpc.revokeDevice(*transport, std::move(deviceId), std::move(cancel));
}

} // namespace

PendingDeviceRevokeSender::PendingDeviceRevokeSender(DeviceRevokeSender &rpc, QNetworkAccessManager &network,
                                                     QUrl apiBaseUri, Scheduler &scheduler)
    : m_rpc(rpc), m_network(network), m_apiBaseUri(std::move(apiBaseUri)), m_scheduler(scheduler)
{
}

Task<> PendingDeviceRevokeSender::send(PendingDeviceRevoke record)
{
    const Credential credential{QStringLiteral("Device"), record.token};
    auto transport = std::make_unique<AuthorizedApiTransport>(
        m_apiBaseUri, m_network, [credential]() -> std::optional<Credential> { return credential; },
        [](const Credential &) {
            // The record's token is not the player's: a rejection of it clears nothing.
        });
    CancellationToken cancel;
    co_await withTimeout(revokeWith(m_rpc, std::move(transport), record.deviceId, cancel), kTimeout, m_scheduler,
                         cancel);
}

} // namespace qavi
