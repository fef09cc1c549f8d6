/*
 * Collects the names of the preferences one device owns by asking the store behind each value for
 * its key, and returns them as one flat list. Nothing is read or deleted here; the caller does
 * that.
 */
#include "app/host/host_device_preference_keys.h"

#include "features/health/data/health_coordinator.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/player/data/audio/crossfade_enabled_flag.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/schedule/data/scheduled_channels_record.h"
#include "features/schedule/data/shared_prefs_own_schedule_store.h"
#include "features/settings/data/playback_settings.h"
#include "features/settings/domain/telemetry_consent.h"
#include "features/station/data/shared_prefs_station_day_store.h"
#include "features/support/data/shared_prefs_support_playback_snapshot_store.h"

namespace qavi {

QStringList hostDevicePreferenceKeys(const QString &deviceId)
{
    // A runtime's storage namespace is its device id.
    const std::optional<QString> ns = deviceId;
    QStringList keys;
    // List order is removal order, so an entry's place matters as much as its presence.
    keys << SharedPrefsStationDayStore::storageKey(deviceId) << SharedPrefsOwnScheduleStore::storageKey(deviceId)
         << telemetryConsentStorageKey(deviceId);
    // The scheduled channels' stored contexts, which the device's prefetcher writes.
    keys << ScheduledChannelsRecord::storageKey(ns);
    // This store and the next return several keys each, and the whole list is appended.
    keys << PlaybackQueueSnapshotStore::storageKeys(ns);
    keys << PlaybackResumeStore::storageKeys(ns);
    keys << VolumeController::storageKeyFor(ns) << deviceScopedPreferenceKey(kStreamQualityKey, ns)
         << deviceScopedPreferenceKey(kDownloadQualityKey, ns) << crossfadePreferenceKey(ns).name;
    keys << SharedPreferencesSupportPlaybackSnapshotStore::keyFor(deviceId);
    // The store does not list its counters, so their names are spelled out here; a misspelt or
    // absent one would leave its key behind after a removal.
    for (const char *counter : {"automatic_runs", "last_automatic_ms", "automatic_day"})
        keys << PreferencesHealthDiagnosticCounterStore::key(deviceId, counter);
    return keys;
}

} // namespace qavi
