/*
 * Keeps one encoded schedule per device id in the preferences and hands it back decoded. The
 * public operations only queue a link on m_mutations; the preferences are touched when that link
 * runs. A load goes from key to text to UTF-8 bytes to the decoder, and a save takes the same path
 * first to compare versions before it writes. The links share m_life as their sign that the store
 * still exists.
 */
#include "features/schedule/data/shared_prefs_own_schedule_store.h"

#include "core/storage/preferences_store.h"
#include "features/schedule/data/own_schedule_record.h"

namespace qavi {

namespace {
const QString kTag = QStringLiteral("schedule.store");
} // namespace

SharedPrefsOwnScheduleStore::SharedPrefsOwnScheduleStore(PreferencesStore &preferences, ScopedAppLogger logger,
                                                         std::optional<QString> ownDevice)
    : m_preferences(preferences), m_logger(std::move(logger)), m_ownDevice(std::move(ownDevice))
{
}

QString SharedPrefsOwnScheduleStore::storageKey(const QString &deviceId)
{
    return QString::fromLatin1(kKeyPrefix) + deviceId;
}

std::optional<DeviceSchedule> SharedPrefsOwnScheduleStore::readStored(const QString &deviceId) const
{
    const auto text = m_preferences.string(storageKey(deviceId));
    if (!text)
        return std::nullopt;
    const QByteArray bytes = text->toUtf8();
    auto decoded = OwnScheduleRecord::decode(bytes);
    if (auto *schedule = std::get_if<DeviceSchedule>(&decoded))
        return std::move(*schedule);
    // Either failure ends as no schedule, so a later save finds no version to respect and writes
    // over the unreadable record.
    if (const auto *unparseable = std::get_if<OwnScheduleRecord::Unparseable>(&decoded))
        m_logger.warn(kTag, QStringLiteral("own schedule store: failed to decode persisted JSON"), unparseable->error);
    else if (std::holds_alternative<OwnScheduleRecord::Corrupt>(decoded))
        m_logger.warn(kTag, QStringLiteral("own schedule store: corrupt or unversioned payload, treating as no schedule"));
    return std::nullopt;
}

Task<std::optional<DeviceSchedule>> SharedPrefsOwnScheduleStore::load(QString deviceId)
{
    return m_mutations.run([this, deviceId, life = std::weak_ptr<int>(m_life)]() -> Task<std::optional<DeviceSchedule>> {
        // The weak pointer is the link's own copy, so it can be tested even when `this` dangles;
        // no member may be touched before this check.
        if (life.expired())
            co_return std::nullopt;
        // Synchronous from here: the store is alive while its chain runs this link.
        // Not awaited: the legacy record is never read, so a failed removal only leaves it for the
        // next load (the preferences store logs the failed save).
        if (m_preferences.contains(QString::fromLatin1(kLegacyKey)))
            m_preferences.remove(QString::fromLatin1(kLegacyKey));
        co_return readStored(deviceId);
    });
}

Task<> SharedPrefsOwnScheduleStore::save(QString deviceId, DeviceSchedule schedule)
{
    return m_mutations.run([this, deviceId, schedule, life = std::weak_ptr<int>(m_life)]() -> Task<> {
        if (life.expired())
            co_return;
        // With version 7 stored, an incoming 6 ends below without a write, and the caller sees a
        // normal completion.
        const auto stored = readStored(deviceId);
        // A copy never replaces a newer one; one of the same version does replace it.
        if (stored && stored->version > schedule.version)
            co_return;
        m_preferences.setString(storageKey(deviceId), QString::fromUtf8(OwnScheduleRecord::encode(schedule)));
        co_await m_preferences.saved();
    });
}

Task<> SharedPrefsOwnScheduleStore::clearAll()
{
    return m_mutations.run([this, life = std::weak_ptr<int>(m_life)]() -> Task<> {
        if (life.expired())
            co_return;
        // This branch leaves the legacy key alone; the next load removes it.
        if (m_ownDevice) {
            m_preferences.remove(storageKey(*m_ownDevice));
            co_await m_preferences.saved();
            co_return;
        }
        const QString prefix = QString::fromLatin1(kKeyPrefix);
        const QString legacy = QString::fromLatin1(kLegacyKey);
        for (const auto &key : m_preferences.keys()) {
            // The legacy key is the prefix without its colon, so the prefix test alone would miss
            // it.
            if (key == legacy || key.startsWith(prefix))
                m_preferences.remove(key);
        }
        co_await m_preferences.saved();
    });
}

} // namespace qavi
