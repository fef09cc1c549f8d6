/*
 * Passes a participant's cancellation on to the host's shared transfer coordinator, or does
 * nothing when there is none.
 */
#include "features/playback_host/runtime/host_services.h"

#include "features/player/data/downloads/track_transfer_coordinator.h"

namespace qavi {

void HostTransferCoordinatorHandle::cancelParticipant(const TransferParticipant &participant) const
{
    if (m_coordinator)
        m_coordinator->cancelParticipant(participant);
}

} // namespace qavi
