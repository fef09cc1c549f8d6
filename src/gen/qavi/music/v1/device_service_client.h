/*
 * Declares the typed calls for pairing, provisioning, listing and revoking devices. A method takes
 * its request by const reference and returns a Task that yields the response message of the same
 * name. The definitions forward to connect::unary with the stored transport.
 */
#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "qavi/music/v1/device.pb.h"

#include <optional>

namespace qavi {
// A forward declaration is enough, since the class only stores a pointer and takes a reference;
// includers are spared the transport's own header.
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of DeviceService: one operation per method, each a POST to
// "/qavi.music.v1.DeviceService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class DeviceServiceClient {
public:
    // Taking a reference rules out a missing transport, so the methods dereference the pointer
    // without a check. The transport must outlive the client.
    explicit DeviceServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    // Leaving out the token passes std::nullopt, so the caller then has no token through which to
    // cancel.
    Task<StartPairingResponse> startPairing(const StartPairingRequest &request,
                                            std::optional<CancellationToken> token = std::nullopt) const;
    Task<PollPairingResponse> pollPairing(const PollPairingRequest &request,
                                          std::optional<CancellationToken> token = std::nullopt) const;
    Task<RegisterDeviceResponse> registerDevice(const RegisterDeviceRequest &request,
                                                std::optional<CancellationToken> token = std::nullopt) const;
    Task<ListDevicesResponse> listDevices(const ListDevicesRequest &request,
                                          std::optional<CancellationToken> token = std::nullopt) const;
    Task<RevokeDeviceResponse> revokeDevice(const RevokeDeviceRequest &request,
                                            std::optional<CancellationToken> token = std::nullopt) const;
    Task<GetDeviceSetupCapabilitiesResponse> getDeviceSetupCapabilities(
        const GetDeviceSetupCapabilitiesRequest &request,
        std::optional<CancellationToken> token = std::nullopt) const;
    Task<FinalizeDevicePairingResponse> finalizeDevicePairing(
        const FinalizeDevicePairingRequest &request, std::optional<CancellationToken> token = std::nullopt) const;
    Task<RecoverDeviceProvisioningResponse> recoverDeviceProvisioning(
        const RecoverDeviceProvisioningRequest &request,
        std::optional<CancellationToken> token = std::nullopt) const;
    Task<AcknowledgeDeviceProvisioningResponse> acknowledgeDeviceProvisioning(
        const AcknowledgeDeviceProvisioningRequest &request,
        std::optional<CancellationToken> token = std::nullopt) const;

private:
    // Not owned. The methods are const, yet can pass on a non-const transport, because const
    // covers the pointer and not what it points to.
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
