#pragma once

#include "core/async/scheduler.h"
#include "qavi/music/v1/types.pb.h"

#include <functional>
#include <optional>

namespace qavi {

// Keeps the service's view of the device current: a heartbeat every 15 s that always publishes,
// and a check after every change that publishes only when something material differs from the
// last publication. Volume changes settle for 500 ms first, so a slider drag is one check.
// Sending never waits: a failed send is retried by the next heartbeat.
class DeviceStatePublisher {
public:
    static constexpr Duration kHeartbeatInterval = std::chrono::seconds(15);
    static constexpr Duration kVolumeSettleDelay = std::chrono::milliseconds(500);

    using Build = std::function<music::v1::DeviceState()>;
    using Send = std::function<void(music::v1::DeviceState)>;

    DeviceStatePublisher(Build build, Send send, Scheduler &scheduler,
                         Duration heartbeatInterval = kHeartbeatInterval);
    DeviceStatePublisher(const DeviceStatePublisher &) = delete;
    DeviceStatePublisher &operator=(const DeviceStatePublisher &) = delete;

    // Publishes now and every heartbeat interval after.
    void start();
    // Cancels the heartbeat and a pending volume check.
    void stop();

    void publish(bool heartbeat = false);
    void onVolumeChanged();

    const std::optional<music::v1::DeviceState> &lastPublished() const { return m_last; }

private:
    Build m_build;
    Send m_send;
    Scheduler &m_scheduler;
    Duration m_heartbeatInterval;
    Scheduler::Timer m_heartbeat;
    Scheduler::Timer m_volumeSettle;
    std::optional<music::v1::DeviceState> m_last;
};

} // namespace qavi
