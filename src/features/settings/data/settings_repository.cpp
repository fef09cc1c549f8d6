#include "features/settings/data/settings_repository.h"

#include "core/storage/preferences_store.h"

namespace qavi {

const SettingsRepositoryImpl &SettingsRepositoryImpl::instance()
{
    static const SettingsRepositoryImpl repository;
    return repository;
}

TelemetryConsent SettingsRepositoryImpl::readTelemetryConsent(const PreferencesStore &preferences,
                                                              const QString &deviceId) const
{
    if (deviceId.isEmpty())
        return TelemetryConsent::unset;
    const std::optional<QString> stored = preferences.string(telemetryConsentStorageKey(deviceId));
    if (stored == telemetryConsentStoredText(TelemetryConsent::granted))
        return TelemetryConsent::granted;
    if (stored == telemetryConsentStoredText(TelemetryConsent::denied))
        return TelemetryConsent::denied;
    return TelemetryConsent::unset;
}

Task<bool> SettingsRepositoryImpl::writeTelemetryConsent(PreferencesStore &preferences, TelemetryConsent consent,
                                                         const QString &deviceId) const
{
    const QString key = telemetryConsentStorageKey(deviceId);
    bool stored = true;
    try {
        if (const auto text = telemetryConsentStoredText(consent))
            preferences.setString(key, *text);
        else
            preferences.remove(key);
    } catch (const PreferencesWriteError &) {
        // The store reports the failed write and keeps the previous value.
        stored = false;
    }
    co_return bool(stored);
}

DeviceSettings SettingsRepositoryImpl::fromIdentity(const PairedDeviceInfo &pairedDevice) const
{
    return deviceSettingsFromIdentity(pairedDevice);
}

} // namespace qavi
