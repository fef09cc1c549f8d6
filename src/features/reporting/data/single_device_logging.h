#pragma once

#include "core/async/async_value.h"
#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/logging/log_record.h"
#include "core/storage/paired_device_info.h"
#include "core/storage/paired_device_store.h"

#include <QObject>
#include <QPointer>

#include <optional>

namespace qavi {

// The paired device that logging follows: the seed while the controller has no value (loading or
// failed); else the controller's value, taking the seed's pairing time when it has none and is the
// seed's device.
std::optional<PairedDeviceInfo> loggingPairedDevice(const AsyncValue<std::optional<PairedDeviceInfo>> &controller,
                                                    const std::optional<PairedDeviceInfo> &seed);

// The device provenance of that device ("legacy-singleton", its id or "unpaired").
LogProvenance singleDeviceTelemetryProvenance(const std::optional<PairedDeviceInfo> &device);
// The host records of "legacy-singleton" from the pairing time on belong to the device; none
// without a pairing time.
std::optional<OwnedHostBinding> singleDeviceOwnedHost(const std::optional<PairedDeviceInfo> &device);

// The device's log provenance and owned host binding in a single-device process, following the
// paired-device controller (pairing, re-pairing, unpairing). changed() is emitted only when one
// of them changed; the owner then rebuilds the reporting service and the telemetry sink.
class SingleDeviceLoggingOverrides : public QObject {
    Q_OBJECT
public:
    SingleDeviceLoggingOverrides(PairedDeviceController &controller, std::optional<PairedDeviceInfo> seed,
                                 QObject *parent = nullptr);

    const LogProvenance &deviceProvenance() const { return m_provenance; }
    const std::optional<OwnedHostBinding> &ownedHost() const { return m_ownedHost; }

Q_SIGNALS:
    void changed();

private:
    void update();

    QPointer<PairedDeviceController> m_controller;
    std::optional<PairedDeviceInfo> m_seed;
    LogProvenance m_provenance;
    std::optional<OwnedHostBinding> m_ownedHost;
};

} // namespace qavi
