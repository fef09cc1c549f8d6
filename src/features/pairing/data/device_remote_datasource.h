#pragma once

#include "core/async/task.h"
#include "features/pairing/domain/paired_device.h"
#include "qavi/music/v1/device.pb.h"

namespace qavi {

class ApiTransport;

// The device as the service reports it: the wire fields, the status as text ("active",
// "revoked", else "unspecified"), and the token and zone name given beside it.
PairedDevice pairedDeviceFromProto(const music::v1::Device &device, const QString &deviceToken,
                                   const QString &zoneName);

// The thin client of the device service that pairing, staff registration and sign-out share: one
// unary DeviceService call per operation, on the general transport (the staff token during a
// sign-in, else the device token, else no credential). Failures reach the caller unchanged.
class DeviceRemoteDatasource {
public:
    // Borrows the transport, which outlives it.
    explicit DeviceRemoteDatasource(ApiTransport &transport) : m_transport(transport) {}

    Task<music::v1::StartPairingResponse> startPairing();
    Task<music::v1::PollPairingResponse> pollPairing(QString pairingSessionId);
    Task<music::v1::RegisterDeviceResponse> registerDevice(QString zoneId, QString deviceName);
    Task<music::v1::RevokeDeviceResponse> revokeSelf(QString deviceId);

private:
    ApiTransport &m_transport;
};

} // namespace qavi
