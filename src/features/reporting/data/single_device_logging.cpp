/*
 * Derives the log provenance and owned host binding of a single-device process from the
 * paired-device controller and a seed. loggingPairedDevice() picks the device, and two pure
 * functions turn it into the values that the overrides object caches and compares on each
 * controller change.
 */
#include "features/reporting/data/single_device_logging.h"

namespace qavi {

std::optional<PairedDeviceInfo> loggingPairedDevice(const AsyncValue<std::optional<PairedDeviceInfo>> &controller,
                                                    const std::optional<PairedDeviceInfo> &seed)
{
    // Having data is not the same as being paired: a loaded empty value means unpaired and wins
    // over the seed.
    if (!controller.hasData())
        return seed;
    std::optional<PairedDeviceInfo> value = *controller.valueOrPrevious();
    if (!value || value->pairedAt)
        return value;
    // The ids must match, or a newly paired device would inherit the old one's pairing time and
    // claim host records from before its own pairing.
    if (seed && seed->deviceId == value->deviceId && seed->pairedAt)
        value->pairedAt = seed->pairedAt;
    return value;
}

LogProvenance singleDeviceTelemetryProvenance(const std::optional<PairedDeviceInfo> &device)
{
    return singleDeviceLogProvenance(device ? std::optional<QString>(device->deviceId) : std::nullopt);
}

std::optional<OwnedHostBinding> singleDeviceOwnedHost(const std::optional<PairedDeviceInfo> &device)
{
    if (!device || !device->pairedAt)
        return std::nullopt;
    return OwnedHostBinding(singleDeviceProcessProvenance(), *device->pairedAt);
}

SingleDeviceLoggingOverrides::SingleDeviceLoggingOverrides(PairedDeviceController &controller,
                                                           std::optional<PairedDeviceInfo> seed, QObject *parent)
    : QObject(parent), m_controller(&controller), m_seed(std::move(seed)),
      m_provenance(singleDeviceTelemetryProvenance(loggingPairedDevice(controller.state(), m_seed))),
      m_ownedHost(singleDeviceOwnedHost(loggingPairedDevice(controller.state(), m_seed)))
{
    connect(&controller, &StoredValueControllerBase::changed, this, &SingleDeviceLoggingOverrides::update);
}

void SingleDeviceLoggingOverrides::update()
{
    if (!m_controller)
        return;
    const auto device = loggingPairedDevice(m_controller->state(), m_seed);
    auto provenance = singleDeviceTelemetryProvenance(device);
    auto ownedHost = singleDeviceOwnedHost(device);
    // Both values are compared, because a pairing time that arrives later changes the binding
    // while the provenance stays equal.
    if (provenance == m_provenance && ownedHost == m_ownedHost)
        return;
    m_provenance = std::move(provenance);
    m_ownedHost = std::move(ownedHost);
    Q_EMIT changed();
}

} // namespace qavi
