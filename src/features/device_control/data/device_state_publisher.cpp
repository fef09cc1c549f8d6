/*
 * Builds a fresh device state on each call and hands it to the sender, unconditionally for a
 * heartbeat and otherwise only when it differs materially from the last one handed over.
 */
#include "features/device_control/data/device_state_publisher.h"

#include "features/device_control/domain/device_state.h"

namespace qavi {

DeviceStatePublisher::DeviceStatePublisher(Build build, Send send, Scheduler &scheduler, Duration heartbeatInterval)
    : m_build(std::move(build)), m_send(std::move(send)), m_scheduler(scheduler),
      m_heartbeatInterval(heartbeatInterval)
{
}

void DeviceStatePublisher::start()
{
    m_heartbeat = m_scheduler.periodic(m_heartbeatInterval, [this] { publish(true); });
    publish(true);
}

void DeviceStatePublisher::stop()
{
    m_heartbeat.cancel();
    m_volumeSettle.cancel();
}

void DeviceStatePublisher::publish(bool heartbeat)
{
    auto state = m_build();
    if (!heartbeat && m_last && isSameMaterialDeviceState(*m_last, state))
        return;
    // Stored before the send, so later comparisons run against the last state handed over, whether
    // or not it arrived.
    m_last = state;
    m_send(std::move(state));
}

void DeviceStatePublisher::onVolumeChanged()
{
    m_volumeSettle = m_scheduler.singleShot(kVolumeSettleDelay, [this] { publish(); });
}

} // namespace qavi
