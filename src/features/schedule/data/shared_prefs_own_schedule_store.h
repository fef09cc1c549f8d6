#pragma once

#include <memory>

#include "core/logging/app_logger.h"
#include "core/storage/serialized_storage_mutation.h"
#include "features/schedule/domain/own_schedule_store.h"

namespace qavi {

class PreferencesStore;

// The own schedule records in the preferences, one key "qavi_own_schedule_v1:<deviceId>" per device
// (the device id already names the device, so no runtime namespace is added). Loads, saves and
// clears run one after another on the store's own chain, so the read inside a save sees every
// earlier step.
class SharedPrefsOwnScheduleStore final : public OwnScheduleStore {
public:
    static constexpr const char *kKeyPrefix = "qavi_own_schedule_v1:";
    // One record of an older build, for every device; removed and never read.
    static constexpr const char *kLegacyKey = "qavi_own_schedule_v1";

    // Borrows the preferences, which outlive the store. `ownDevice` is set for one player of a host:
    // the preferences then hold every player's schedule, and clearing all clears only that device's.
    SharedPrefsOwnScheduleStore(PreferencesStore &preferences, ScopedAppLogger logger,
                                std::optional<QString> ownDevice = std::nullopt);

    static QString storageKey(const QString &deviceId);

    Task<std::optional<DeviceSchedule>> load(QString deviceId) override;
    Task<> save(QString deviceId, DeviceSchedule schedule) override;
    Task<> clearAll() override;

private:
    // The stored copy, with the warnings of an unreadable one. Synchronous.
    std::optional<DeviceSchedule> readStored(const QString &deviceId) const;

    PreferencesStore &m_preferences;
    ScopedAppLogger m_logger;
    std::optional<QString> m_ownDevice;
    SerializedStorageMutation m_mutations;
    // A link queued behind one that awaits the disk may start after the store is gone.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace qavi
