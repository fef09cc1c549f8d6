#include "app/scope/pairing_records_purge.h"

#include "core/storage/preferences_store.h"
#include "features/player/data/persistence/playback_queue_snapshot_store.h"
#include "features/schedule/data/scheduled_channels_record.h"
#include "features/schedule/data/shared_prefs_own_schedule_store.h"
#include "features/station/data/shared_prefs_station_day_store.h"

namespace qavi {

namespace {

// What an older build stored as the mark: a flag that names no pairing.
const QString kUnnamedMark = QStringLiteral("true");

} // namespace

void PairingRecordsPurge::markPending(const QString &pairing)
{
    *m_owed = pairing;
    m_preferences.setString(QString::fromLatin1(kPendingKey), pairing);
}

void PairingRecordsPurge::unmarkPending(const QString &pairing)
{
    if (*m_owed == pairing)
        m_owed->reset();
    if (markedPairing() == pairing)
        m_preferences.remove(QString::fromLatin1(kPendingKey));
}

bool PairingRecordsPurge::isPending() const
{
    return m_owed->has_value() || m_preferences.contains(QString::fromLatin1(kPendingKey));
}

std::optional<QString> PairingRecordsPurge::markedPairing() const
{
    const QString key = QString::fromLatin1(kPendingKey);
    if (!m_preferences.contains(key))
        return std::nullopt;
    const QString stored = m_preferences.string(key).value_or(QString());
    return stored == kUnnamedMark ? QString() : stored;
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
    const auto owed = m_owed;
    const auto finishing = *owed;
    PreferencesStore::Changes changes;
    for (const QString &key : storedRecordKeys())
        changes.remove(key);
    if (m_preferences.contains(QString::fromLatin1(kPendingKey)))
        changes.remove(QString::fromLatin1(kPendingKey));
    if (!changes.isEmpty()) {
        m_preferences.save(changes);
        co_await m_preferences.saved();
    }
    // Only once the disk holds it: a failed save leaves the purge owed.
    if (*owed == finishing)
        owed->reset();
}

} // namespace qavi
