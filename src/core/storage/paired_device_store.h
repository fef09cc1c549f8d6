#pragma once

#include "core/storage/paired_device_info.h"
#include "core/storage/stored_value_controller.h"
#include "core/async/clock.h"
#include "core/async/task.h"

#include <optional>

namespace qavi {

class SecureStore;

// Where the paired-device record is kept: read (none when absent), write(info), clear.
using PairedDeviceStore = StoredValueStore<PairedDeviceInfo>;

// The record in the keychain: item "qavi_paired_device" of the account "Qavi BGM", one JSON object
// (PairedDeviceInfo::toJson). No state of its own.
class SecurePairedDeviceStore final : public PairedDeviceStore {
public:
    static inline const QString kItemKey = QStringLiteral("qavi_paired_device");

    explicit SecurePairedDeviceStore(SecureStore &secureStore) : m_secureStore(secureStore) {}

    // Missing or empty text, or a JSON value that is not an object: none. Text that is not JSON,
    // or a field of the wrong type: throws RecordFormatError (nothing repairs or deletes the item).
    Task<std::optional<PairedDeviceInfo>> read() override;
    Task<> write(PairedDeviceInfo info) override;
    Task<> clear() override;

private:
    SecureStore &m_secureStore;
};

// The paired-device record as the settings screen, logging provenance and schedule editor see it;
// the write discipline of the device token (see StoredValueController). Lives for the process.
class PairedDeviceController final : public StoredValueController<PairedDeviceInfo> {
    Q_OBJECT
public:
    // Reads the record from `store` (loading until it arrives) and again whenever it is replaced.
    PairedDeviceController(PairedDeviceStore &store, Scheduler &scheduler, QObject *parent = nullptr);
};

// The paired-device record as start-up reads it, before anything else exists. A stored record
// without a pairing time is stamped with the current time and written back, so host records from
// before this start never count as the device's; a failed write-back keeps the stamp for this run
// only. A failed read gives none.
Task<std::optional<PairedDeviceInfo>> readSeedPairedDevice(PairedDeviceStore &store, const Clock &clock);

} // namespace qavi
