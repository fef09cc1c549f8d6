#pragma once

#include <QString>

namespace qavi {

struct PairedDeviceInfo;

// The paired identity as the settings screen shows it.
struct DeviceSettings {
    QString deviceName;
    QString platform;
    QString zoneId;
    QString zoneName;
    QString deviceId;
    QString appVersion;
    QString status;

    bool operator==(const DeviceSettings &) const = default;
    bool isActive() const { return status == u"active"; }
};

// Name, platform, zone id, zone name, device id and status of the record, and this build's version.
DeviceSettings deviceSettingsFromIdentity(const PairedDeviceInfo &pairedDevice);

} // namespace qavi
