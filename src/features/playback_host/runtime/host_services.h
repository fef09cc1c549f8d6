#pragma once

#include "features/playback_host/runtime/device_runtime_scope.h"

#include <memory>

namespace qavi {

class TrackTransferCoordinator;
class TransferParticipant;

// The host's one track transfer coordinator, shared by every runtime (none in tests that need no
// transfers).
class HostTransferCoordinatorHandle {
public:
    HostTransferCoordinatorHandle() = default;
    // Shared with the host, which owns it, and every runtime.
    explicit HostTransferCoordinatorHandle(std::shared_ptr<TrackTransferCoordinator> coordinator)
        : m_coordinator(std::move(coordinator))
    {
    }

    const std::shared_ptr<TrackTransferCoordinator> &coordinator() const { return m_coordinator; }
    // Drops everything the participant waits for or owns; nothing without a coordinator.
    void cancelParticipant(const TransferParticipant &participant) const;

private:
    std::shared_ptr<TrackTransferCoordinator> m_coordinator;
};

// What the host shares with every runtime, and why this start attempt happens.
struct HostServices {
    DeviceRuntimeStartReason startReason = DeviceRuntimeStartReason::coldStart;
    HostTransferCoordinatorHandle transferCoordinator;

    // The same services for a start attempt of another reason.
    HostServices forStart(DeviceRuntimeStartReason reason) const
    {
        HostServices copy = *this;
        copy.startReason = reason;
        return copy;
    }
};

} // namespace qavi
