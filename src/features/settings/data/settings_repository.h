#pragma once

#include "core/async/async_value.h"
#include "core/async/task.h"
#include "core/storage/paired_device_info.h"
#include "features/settings/domain/device_settings.h"
#include "features/settings/domain/telemetry_consent.h"

namespace qavi {

class PreferencesStore;

// The stored diagnostics consent of each device, and the identity record of the settings screen.
class SettingsRepository {
public:
    virtual ~SettingsRepository() = default;

    // "granted" -> granted, "denied" -> denied; anything else, no entry, a value of another type
    // or an empty device id -> unset. Never fails.
    virtual TelemetryConsent readTelemetryConsent(const PreferencesStore &preferences,
                                                  const QString &deviceId) const = 0;
    // Unset removes the device's entry, otherwise its text is stored. Yields the store's own
    // success flag; an empty device id throws ArgumentError before the store is touched.
    virtual Task<bool> writeTelemetryConsent(PreferencesStore &preferences, TelemetryConsent consent,
                                             const QString &deviceId) const = 0;
    virtual DeviceSettings fromIdentity(const PairedDeviceInfo &pairedDevice) const = 0;
};

// The repository over the preferences store; stateless, one constant instance serves everybody.
class SettingsRepositoryImpl final : public SettingsRepository {
public:
    static const SettingsRepositoryImpl &instance();

    TelemetryConsent readTelemetryConsent(const PreferencesStore &preferences,
                                          const QString &deviceId) const override;
    Task<bool> writeTelemetryConsent(PreferencesStore &preferences, TelemetryConsent consent,
                                     const QString &deviceId) const override;
    DeviceSettings fromIdentity(const PairedDeviceInfo &pairedDevice) const override;
};

// The identity record of the settings screen from the paired-device record's state: loading and
// errors pass through (with their previous value mapped), no record gives none.
AsyncValue<std::optional<DeviceSettings>> deviceSettingsOf(
    const AsyncValue<std::optional<PairedDeviceInfo>> &pairedDevice,
    const SettingsRepository &repository = SettingsRepositoryImpl::instance());

} // namespace qavi
