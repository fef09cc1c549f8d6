/*
 * Builds the settings screen's record from the paired-device record; the initialiser is
 * positional, so its order must match the fields of DeviceSettings.
 */
#include "features/settings/domain/device_settings.h"

#include "core/platform/platform_identity.h"
#include "core/storage/paired_device_info.h"

namespace qavi {

DeviceSettings deviceSettingsFromIdentity(const PairedDeviceInfo &pairedDevice)
{
    return DeviceSettings{pairedDevice.name,     pairedDevice.platform, pairedDevice.zoneId,
                          pairedDevice.zoneName, pairedDevice.deviceId, QString::fromLatin1(platform::kAppVersion),
                          pairedDevice.status};
}

} // namespace qavi
