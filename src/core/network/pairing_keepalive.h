#pragma once

#include "core/network/keep_alive_channel.h"

namespace qavi {

// The app's end of the keep-alive: keeps the computer awake while the player is paired. The live
// device control calls setActive on every rebuild with true exactly when a non-empty device token
// exists. Never fails: a failed call is logged and the app carries on without it.
class PairingKeepalive {
public:
    // Borrows the channel, which outlives it.
    explicit PairingKeepalive(KeepAliveChannel &channel) : m_channel(channel) {}

    Task<> setActive(bool active);

private:
    KeepAliveChannel &m_channel;
};

} // namespace qavi
