#include "features/station/data/shared_prefs_station_day_store.h"

#include "core/json/stored_json.h"
#include "core/storage/preferences_store.h"

namespace qavi {

namespace {
const QString kTag = QStringLiteral("station.store");

// A stored day of the same station that is newer than `incoming` wins over it.
bool storedIsNewer(const StationDay &stored, const StationDay &incoming)
{
    if (stored.stationId != incoming.stationId)
        return false;
    if (stored.stationVersion != incoming.stationVersion)
        return stored.stationVersion > incoming.stationVersion;
    return stored.chainLocalDate > incoming.chainLocalDate;
}
} // namespace

SharedPrefsStationDayStore::SharedPrefsStationDayStore(PreferencesStore &preferences, ScopedAppLogger logger)
    : m_preferences(preferences), m_logger(std::move(logger))
{
}

std::optional<StationDay> SharedPrefsStationDayStore::load(const QString &deviceId) const
{
    const auto text = m_preferences.string(storageKey(deviceId));
    if (!text)
        return std::nullopt;
    const QByteArray bytes = text->toUtf8();
    auto decoded = decodeStationDay(bytes);
    if (auto *day = std::get_if<StationDay>(&decoded))
        return std::move(*day);
    if (const auto *failure = std::get_if<StationDayUndecodable>(&decoded)) {
        if (*failure == StationDayUndecodable::notJson) {
            // Parsed again for the parser's reason: only a damaged record pays for it.
            QString parseError;
            parseJson(bytes, &parseError);
            m_logger.warn(kTag, QStringLiteral("station day store: failed to decode persisted JSON"), parseError);
        } else {
            m_logger.warn(kTag, QStringLiteral("station day store: corrupt or unversioned payload, treating as no station"));
        }
    }
    return std::nullopt;
}

Task<> SharedPrefsStationDayStore::save(QString deviceId, StationDay day)
{
    return m_writes.run([this, deviceId, day]() -> Task<> {
        // Synchronous from here: the store is alive while its chain runs this link.
        const auto stored = load(deviceId);
        if (stored && storedIsNewer(*stored, day))
            co_return;
        m_preferences.setString(storageKey(deviceId), QString::fromUtf8(stationDayToJson(day)));
    });
}

Task<> SharedPrefsStationDayStore::clear(QString deviceId, std::optional<QString> onlyStationId)
{
    return m_writes.run([this, deviceId, onlyStationId]() -> Task<> {
        if (onlyStationId) {
            const auto stored = load(deviceId);
            if (stored && stored->stationId != *onlyStationId)
                co_return;
        }
        m_preferences.remove(storageKey(deviceId));
    });
}

Task<> SharedPrefsStationDayStore::clearAll()
{
    return m_writes.run([this]() -> Task<> {
        for (const QString &key : m_preferences.keys()) {
            if (key.startsWith(kKeyPrefix))
                m_preferences.remove(key);
        }
        co_return;
    });
}

} // namespace qavi
