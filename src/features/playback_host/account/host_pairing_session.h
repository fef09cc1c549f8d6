#pragma once

// A pairing code shown on the host while it waits for the dashboard's approval.

#include "core/async/clock.h"
#include "features/playback_host/domain/device_provisioning_values.h"

#include <memory>

namespace qavi {

class DeviceProvisioningCoordinator;
class HostAccountSession;

struct HostPairingSession {
    HostPairingSession(std::shared_ptr<DeviceProvisioningCoordinator> coordinator, ModernPairingSession session,
                       MonotonicTime expiresAt)
        : coordinator(std::move(coordinator)), session(std::move(session)), expiresAt(expiresAt)
    {
    }

    // Zero-fills the session secret.
    void wipe() { session.wipe(); }

    // The coordinator that started the pairing; it also polls and finalizes it.
    std::shared_ptr<DeviceProvisioningCoordinator> coordinator;
    ModernPairingSession session;
    // On the monotonic clock, so that a change of the wall clock neither ends nor stretches the
    // code's lifetime.
    MonotonicTime expiresAt;
    // Set once the dashboard approved the code.
    std::shared_ptr<HostAccountSession> approved;
};

} // namespace qavi
