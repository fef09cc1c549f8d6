#pragma once

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/storage/pending_device_revoke.h"

#include <QUrl>

class QNetworkAccessManager;

namespace qavi {

class ApiTransport;
class Scheduler;

// One DeviceService RevokeDevice call through a given transport: completes on any answer of the
// service, throws the call's error (ConnectError, a transport failure) otherwise. Implemented by
// the service clients; `cancel` is cancelled when the caller stops waiting.
class DeviceRevokeSender {
public:
    virtual ~DeviceRevokeSender() = default;
    virtual Task<> revokeDevice(ApiTransport &transport, QString deviceId, CancellationToken cancel) = 0;
};

// Sends the revoke of one queued record, with that record's own token (never the current device
// token): a fresh transport for this call alone, to the API's scheme, host and port, whose
// "authorization" is "Device <record token>" and whose answer to "unauthenticated" changes nothing.
// Bounded by 5 s (TimeoutError).
class PendingDeviceRevokeSender {
public:
    static constexpr Duration kTimeout = std::chrono::seconds(5);

    // Borrows all four; `rpc` and `network` must outlive every call still running.
    PendingDeviceRevokeSender(DeviceRevokeSender &rpc, QNetworkAccessManager &network, QUrl apiBaseUri,
                              Scheduler &scheduler);

    Task<> send(PendingDeviceRevoke record);

private:
    DeviceRevokeSender &m_rpc;
    QNetworkAccessManager &m_network;
    QUrl m_apiBaseUri;
    Scheduler &m_scheduler;
};

} // namespace qavi
