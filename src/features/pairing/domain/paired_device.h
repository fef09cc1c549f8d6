#pragma once

#include "core/async/clock.h"
#include "core/storage/paired_device_info.h"

#include <QString>

namespace qavi {

// The device as the service reports it when pairing or registration completes. `status` is
// "active", "revoked" or "unspecified". The token is a secret: never logged, never shown.
struct PairedDevice {
    QString deviceId;
    QString zoneId;
    QString zoneName;
    QString name;
    QString platform;
    QString status;
    QString deviceToken;

    bool operator==(const PairedDevice &) const = default;

    // The record kept in the keychain: everything but the token, paired at `pairedAt`.
    PairedDeviceInfo toInfo(UtcTime pairedAt) const
    {
        return PairedDeviceInfo{deviceId, zoneId, zoneName, name, platform, status, pairedAt};
    }
};

} // namespace qavi
