#include "gen/qavi/music/v1/device_service_revoke_sender.h"

#include "gen/qavi/music/v1/device_service_client.h"

namespace qavi::music::v1 {

Task<> DeviceServiceRevokeSender::revokeDevice(ApiTransport &transport, QString deviceId, CancellationToken cancel)
{
    RevokeDeviceRequest request;
    request.set_device_id(deviceId.toStdString());
    // Any answer of the service completes the revoke; its content is not needed.
    co_await DeviceServiceClient(transport).revokeDevice(request, cancel);
}

} // namespace qavi::music::v1
