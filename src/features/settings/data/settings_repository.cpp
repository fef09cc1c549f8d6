/*
 * Reads and writes one consent entry per device in the preferences store, and maps the
 * paired-device state to the record of the settings screen. Reading and writing take the key and
 * the texts from the same consent helpers, so they agree on the spelling. A failed save becomes a
 * false result rather than an exception.
 */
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
    // The key builder throws on an empty id, so this test must come first for the read to yield
    // unset.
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
    // Built before any change to the store, so an empty id throws with the preferences untouched.
    const QString key = telemetryConsentStorageKey(deviceId);
    if (const auto text = telemetryConsentStoredText(consent))
        preferences.setString(key, *text);
    else
        preferences.remove(key);
    bool stored = true;
    try {
        co_await preferences.saved();
    } catch (const PreferencesWriteError &) {
        // The store has logged the failed save and reads the previous value again.
        stored = false;
    }
    co_return bool(stored);
}

DeviceSettings SettingsRepositoryImpl::fromIdentity(const PairedDeviceInfo &pairedDevice) const
{
    return deviceSettingsFromIdentity(pairedDevice);
}

AsyncValue<std::optional<DeviceSettings>> deviceSettingsOf(
    const AsyncValue<std::optional<PairedDeviceInfo>> &pairedDevice, const SettingsRepository &repository)
{
    using Result = AsyncValue<std::optional<DeviceSettings>>;
    // The outer optional tells whether a value was ever known, the inner one whether a device is
    // paired. Reloading after "no device" gives a set outer with an empty inner, which differs
    // from a first load.
    std::optional<std::optional<DeviceSettings>> mapped;
    if (const auto *record = pairedDevice.valueOrPrevious()) {
        mapped = *record ? std::optional<DeviceSettings>(repository.fromIdentity(**record))
                         : std::optional<DeviceSettings>();
    }
    if (pairedDevice.isLoading())
        return Result::loading(mapped);
    if (pairedDevice.hasError())
        return Result::error(pairedDevice.errorMessage(), mapped);
    return Result::data(mapped.value_or(std::nullopt));
}

} // namespace qavi
