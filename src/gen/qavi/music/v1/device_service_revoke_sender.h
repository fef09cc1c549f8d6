#pragma once

#include "core/network/pending_device_revoke_sender.h"

namespace qavi::music::v1 {

// Sends queued device revokes through the DeviceService client.
class DeviceServiceRevokeSender final : public DeviceRevokeSender {
public:
    Task<> revokeDevice(ApiTransport &transport, QString deviceId, CancellationToken cancel) override;
};

} // namespace qavi::music::v1
