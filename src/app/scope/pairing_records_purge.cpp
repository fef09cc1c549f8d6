#include "app/scope/pairing_records_purge.h"

#include "core/storage/preferences_store.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/schedule/data/scheduled_channels_record.h"
#include "features/schedule/data/shared_prefs_own_schedule_store.h"
#include "features/station/data/shared_prefs_station_day_store.h"

namespace qavi {

void PairingRecordsPurge::markPending()
{
    m_preferences.setBoolean(QString::fromLatin1(kPendingKey), true);
}

void PairingRecordsPurge::unmarkPending()
{
    if (isPending())
        m_preferences.remove(QString::fromLatin1(kPendingKey));
}

bool PairingRecordsPurge::isPending() const
{
    return m_preferences.contains(QString::fromLatin1(kPendingKey));
}

QStringList PairingRecordsPurge::storedRecordKeys() const
{
    // The single player's keys carry no namespace; the schedules and station days of every device
    // go, as the scope's own clean-up clears them.
    QStringList fixed;
    fixed << PlaybackQueueSnapshotStore::storageKeys(std::nullopt) << PlaybackResumeStore::storageKeys(std::nullopt)
          << ScheduledChannelsRecord::storageKey(std::nullopt)
          << QString::fromLatin1(SharedPrefsOwnScheduleStore::kLegacyKey);
    const QString schedules = QString::fromLatin1(SharedPrefsOwnScheduleStore::kKeyPrefix);
    QStringList stored;
    for (const QString &key : m_preferences.keys()) {
        if (fixed.contains(key) || key.startsWith(schedules) || key.startsWith(SharedPrefsStationDayStore::kKeyPrefix))
            stored << key;
    }
    return stored;
}

Task<> PairingRecordsPurge::finish()
{
    PreferencesStore::Changes changes;
    for (const QString &key : storedRecordKeys())
        changes.remove(key);
    if (isPending())
        changes.remove(QString::fromLatin1(kPendingKey));
    if (changes.isEmpty())
        co_return;
    m_preferences.save(changes);
    co_await m_preferences.saved();
}

} // namespace qavi
