#pragma once

#include "core/async/task.h"
#include "features/pairing/domain/paired_device.h"
#include "features/pairing/domain/pairing_state.h"

#include <optional>

namespace qavi {

// Pairing by code as the controller sees the service.
class PairingRepository {
public:
    virtual ~PairingRepository() = default;
    // Asks the service for a code. Failures pass through unchanged.
    virtual Task<PairingSession> startPairing(QString appVersion, QString platform) = 0;
    // The paired device once the code was claimed with a token; none while it is not.
    virtual Task<std::optional<PairedDevice>> pollPairing(QString pairingSessionId) = 0;
};

} // namespace qavi
