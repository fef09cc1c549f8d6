/*
 * Maps the device operations, from pairing to revoking, onto unary RPCs. A call passes the
 * transport, a fixed path, the request and the token to connect::unary and returns the resulting
 * Task untouched. No method calls another and no pairing or provisioning state is kept between
 * them, so the order of the steps is up to the caller.
 */
#include "gen/qavi/music/v1/device_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

// A plain function rather than a coroutine: it returns the Task of connect::unary directly, so it
// has no frame of its own that would need this client later.
Task<StartPairingResponse> DeviceServiceClient::startPairing(const StartPairingRequest &request,
                                                             std::optional<CancellationToken> token) const
{
    // The compiler cannot tie the path to the response type. With "PollPairing" in this path the
    // line would still compile, so change both together when copying a method.
    return connect::unary<StartPairingResponse>(*m_transport, "/qavi.music.v1.DeviceService/StartPairing", request,
                                                std::move(token));
}

Task<PollPairingResponse> DeviceServiceClient::pollPairing(const PollPairingRequest &request,
                                                           std::optional<CancellationToken> token) const
{
    // Makes a single poll; repeating it, and the pause between polls, is left to the caller.
    return connect::unary<PollPairingResponse>(*m_transport, "/qavi.music.v1.DeviceService/PollPairing", request,
                                               std::move(token));
}

Task<RegisterDeviceResponse> DeviceServiceClient::registerDevice(const RegisterDeviceRequest &request,
                                                                 std::optional<CancellationToken> token) const
{
    return connect::unary<RegisterDeviceResponse>(*m_transport, "/qavi.music.v1.DeviceService/RegisterDevice",
                                                  request, std::move(token));
}

Task<ListDevicesResponse> DeviceServiceClient::listDevices(const ListDevicesRequest &request,
                                                           std::optional<CancellationToken> token) const
{
    // The response comes back as received, with no filtering or follow-up request here.
    return connect::unary<ListDevicesResponse>(*m_transport, "/qavi.music.v1.DeviceService/ListDevices", request,
                                               std::move(token));
}

// DeviceServiceRevokeSender awaits this on a temporary client and ignores the response, so a
// change to its signature or result type also touches that sender.
Task<RevokeDeviceResponse> DeviceServiceClient::revokeDevice(const RevokeDeviceRequest &request,
                                                             std::optional<CancellationToken> token) const
{
    return connect::unary<RevokeDeviceResponse>(*m_transport, "/qavi.music.v1.DeviceService/RevokeDevice", request,
                                                std::move(token));
}

Task<GetDeviceSetupCapabilitiesResponse> DeviceServiceClient::getDeviceSetupCapabilities(
    const GetDeviceSetupCapabilitiesRequest &request, std::optional<CancellationToken> token) const
{
    return connect::unary<GetDeviceSetupCapabilitiesResponse>(
        *m_transport, "/qavi.music.v1.DeviceService/GetDeviceSetupCapabilities", request, std::move(token));
}

Task<FinalizeDevicePairingResponse> DeviceServiceClient::finalizeDevicePairing(
    const FinalizeDevicePairingRequest &request, std::optional<CancellationToken> token) const
{
    // No field of the request is checked before it is handed on.
    return connect::unary<FinalizeDevicePairingResponse>(*m_transport,
                                                         "/qavi.music.v1.DeviceService/FinalizeDevicePairing",
                                                         request, std::move(token));
}

Task<RecoverDeviceProvisioningResponse> DeviceServiceClient::recoverDeviceProvisioning(
    const RecoverDeviceProvisioningRequest &request, std::optional<CancellationToken> token) const
{
    // A plain single call: it starts no acknowledgement itself, which is a separate method below.
    return connect::unary<RecoverDeviceProvisioningResponse>(
        *m_transport, "/qavi.music.v1.DeviceService/RecoverDeviceProvisioning", request, std::move(token));
}

Task<AcknowledgeDeviceProvisioningResponse> DeviceServiceClient::acknowledgeDeviceProvisioning(
    const AcknowledgeDeviceProvisioningRequest &request, std::optional<CancellationToken> token) const
{
    return connect::unary<AcknowledgeDeviceProvisioningResponse>(
        *m_transport, "/qavi.music.v1.DeviceService/AcknowledgeDeviceProvisioning", request, std::move(token));
}

} // namespace qavi::music::v1
