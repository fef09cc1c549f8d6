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

SharedPrefsStationDayStore::SharedPrefsStationDayStore(PreferencesStore &preferences, ScopedAppLogger logger,
                                                       std::optional<QString> ownDevice)
    : m_preferences(preferences), m_logger(std::move(logger)), m_ownDevice(std::move(ownDevice))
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

// The service may send what the stored record refuses (an empty track or block id); such a day
// plays in this run, but written it would read back as corrupt after a restart and take the
// stored day with it.
std::optional<QString> SharedPrefsStationDayStore::unstorableField(const StationDay &day)
{
    if (std::holds_alternative<StationDay>(decodeStationDay(stationDayToJson(day))))
        return std::nullopt;
    if (day.stationId.isEmpty())
        return QStringLiteral("station id");
    for (const StationDayTrack &track : day.tracks) {
        if (track.id.isEmpty())
            return QStringLiteral("track id");
    }
    for (const StationDayBlock &block : day.blocks) {
        if (block.blockId.isEmpty())
            return QStringLiteral("block id");
    }
    return QStringLiteral("a value that does not read back");
}

Task<> SharedPrefsStationDayStore::save(QString deviceId, StationDay day)
{
    return m_writes.run([this, deviceId, day, life = std::weak_ptr<int>(m_life)]() -> Task<> {
        if (life.expired())
            co_return;
        // Synchronous from here: the store is alive while its chain runs this link.
        const auto stored = load(deviceId);
        if (stored && storedIsNewer(*stored, day))
            co_return;
        if (const auto field = unstorableField(day)) {
            m_logger.warn(kTag, u"station day store: the day of station " + day.stationId
                                    + u" is not saved, the stored record refuses its " + *field);
            co_return;
        }
        m_preferences.setString(storageKey(deviceId), QString::fromUtf8(stationDayToJson(day)));
        co_await m_preferences.saved();
    });
}

Task<> SharedPrefsStationDayStore::clear(QString deviceId, std::optional<QString> onlyStationId)
{
    return m_writes.run([this, deviceId, onlyStationId, life = std::weak_ptr<int>(m_life)]() -> Task<> {
        if (life.expired())
            co_return;
        if (onlyStationId) {
            const auto stored = load(deviceId);
            if (stored && stored->stationId != *onlyStationId)
                co_return;
        }
        m_preferences.remove(storageKey(deviceId));
        co_await m_preferences.saved();
    });
}

Task<> SharedPrefsStationDayStore::clearAll()
{
    return m_writes.run([this, life = std::weak_ptr<int>(m_life)]() -> Task<> {
        if (life.expired())
            co_return;
        if (m_ownDevice) {
            m_preferences.remove(storageKey(*m_ownDevice));
            co_await m_preferences.saved();
            co_return;
        }
        for (const QString &key : m_preferences.keys()) {
            if (key.startsWith(kKeyPrefix))
                m_preferences.remove(key);
        }
        co_await m_preferences.saved();
    });
}

} // namespace qavi
