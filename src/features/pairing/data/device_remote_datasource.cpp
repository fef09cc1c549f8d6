/*
 * Builds each device-service request from Qt strings and the platform constants, makes one call
 * over the borrowed transport and returns the protobuf response as it came, while
 * pairedDeviceFromProto turns a device message into the app's own record.
 */
#include "features/pairing/data/device_remote_datasource.h"

#include "core/platform/platform_identity.h"
#include "gen/qavi/music/v1/device_service_client.h"

namespace qavi {

using namespace music::v1;

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

} // namespace

PairedDevice pairedDeviceFromProto(const Device &device, const QString &deviceToken, const QString &zoneName)
{
    QString status;
    switch (device.status()) {
    case DEVICE_STATUS_ACTIVE:
        status = QStringLiteral("active");
        break;
    case DEVICE_STATUS_REVOKED:
        status = QStringLiteral("revoked");
        break;
    // A status this build does not know ends up here too, so it never makes the conversion fail.
    default:
        status = QStringLiteral("unspecified");
        break;
    }
    // Filled by position, and the fields are strings, so two swapped arguments would still
    // compile.
    return PairedDevice{text(device.id()), text(device.zone_id()), zoneName, text(device.name()),
                        text(device.platform()), status, deviceToken};
}

Task<StartPairingResponse> DeviceRemoteDatasource::startPairing()
{
    StartPairingRequest request;
    request.set_platform(platform::kPlatformId);
    request.set_app_version(platform::kAppVersion);
    // The temporary client lives until the whole co_await expression is done, so it outlasts the
    // call.
    co_return co_await DeviceServiceClient(m_transport).startPairing(request);
}

// Taken by value so that the coroutine frame owns the id; a reference could dangle once the caller
// moves on.
Task<PollPairingResponse> DeviceRemoteDatasource::pollPairing(QString pairingSessionId)
{
    PollPairingRequest request;
    request.set_pairing_session_id(utf8(pairingSessionId));
    co_return co_await DeviceServiceClient(m_transport).pollPairing(request);
}

Task<RegisterDeviceResponse> DeviceRemoteDatasource::registerDevice(QString zoneId, QString deviceName)
{
    RegisterDeviceRequest request;
    request.set_zone_id(utf8(zoneId));
    request.set_device_name(utf8(deviceName));
    request.set_platform(platform::kPlatformId);
    request.set_app_version(platform::kAppVersion);
    co_return co_await DeviceServiceClient(m_transport).registerDevice(request);
}

Task<RevokeDeviceResponse> DeviceRemoteDatasource::revokeSelf(QString deviceId)
{
    RevokeDeviceRequest request;
    request.set_device_id(utf8(deviceId));
    co_return co_await DeviceServiceClient(m_transport).revokeDevice(request);
}

} // namespace qavi
