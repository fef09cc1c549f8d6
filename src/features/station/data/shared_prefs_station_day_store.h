#pragma once

#include "core/logging/app_logger.h"
#include "core/storage/serialized_storage_mutation.h"
#include "features/station/domain/station_day_store.h"

namespace qavi {

class PreferencesStore;

// The station day of each device as one preference "qavi_station_day_v2:<deviceId>" holding the
// JSON record of the day. The key names the device already, so it takes no namespace suffix.
class SharedPrefsStationDayStore final : public StationDayStore {
public:
    static inline const QString kKeyPrefix = QStringLiteral("qavi_station_day_v2:");

    // Borrows the preferences, which outlive the store.
    SharedPrefsStationDayStore(PreferencesStore &preferences, ScopedAppLogger logger);

    static QString storageKey(const QString &deviceId) { return kKeyPrefix + deviceId; }

    std::optional<StationDay> load(const QString &deviceId) const override;
    Task<> save(QString deviceId, StationDay day) override;
    Task<> clear(QString deviceId, std::optional<QString> onlyStationId = std::nullopt) override;
    Task<> clearAll() override;

private:
    PreferencesStore &m_preferences;
    ScopedAppLogger m_logger;
    SerializedStorageMutation m_writes;
};

} // namespace qavi
