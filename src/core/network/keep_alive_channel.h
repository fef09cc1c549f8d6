#pragma once

#include "core/async/task.h"

namespace qavi {

// The call of the native keep-alive channel "co.qavi.music/keepalive": method "setActive" with
// {"active": active}. True asks the platform to keep the computer from idling, false lets it go.
// Each call states the wanted activity in full. Throws when the call fails (no handler, a
// platform error). The channel registry implements it; LogindKeepAlive answers it on Linux.
class KeepAliveChannel {
public:
    static constexpr const char *kChannelName = "co.qavi.music/keepalive";
    static constexpr const char *kMethod = "setActive";

    virtual ~KeepAliveChannel() = default;
    virtual Task<> setActive(bool active) = 0;
};

} // namespace qavi
