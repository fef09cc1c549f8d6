#pragma once

#include <memory>

#include "core/logging/app_logger.h"
#include "core/storage/serialized_storage_mutation.h"
#include "features/station/domain/station_day_store.h"

namespace qavi {

class PreferencesStore;

// The station day of each device as one preference "qavi_station_day_v2:<deviceId>" holding the
// JSON record of the day. The key names the device already, so it takes no namespace suffix. A day
// whose record would not read back (an empty track or block id from the service) is not written:
// the stored value stays as it was, with one warning naming the field.
class SharedPrefsStationDayStore final : public StationDayStore {
public:
    static inline const QString kKeyPrefix = QStringLiteral("qavi_station_day_v2:");

    // Borrows the preferences, which outlive the store. `ownDevice` is set for one player of a host:
    // the preferences then hold every player's day, and clearing all clears only that device's.
    SharedPrefsStationDayStore(PreferencesStore &preferences, ScopedAppLogger logger,
                               std::optional<QString> ownDevice = std::nullopt);

    static QString storageKey(const QString &deviceId) { return kKeyPrefix + deviceId; }
    // The field for which the stored record of `day` would not read back ("track id", "block id",
    // "station id"); none when it reads back.
    static std::optional<QString> unstorableField(const StationDay &day);

    std::optional<StationDay> load(const QString &deviceId) const override;
    Task<> save(QString deviceId, StationDay day) override;
    Task<> clear(QString deviceId, std::optional<QString> onlyStationId = std::nullopt) override;
    Task<> clearAll() override;

private:
    PreferencesStore &m_preferences;
    ScopedAppLogger m_logger;
    std::optional<QString> m_ownDevice;
    SerializedStorageMutation m_writes;
    // A link queued behind one that awaits the disk may start after the store is gone.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
