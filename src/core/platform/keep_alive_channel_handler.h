#pragma once

#include "core/platform/method_channel.h"

#include <functional>

namespace qavi {

// The Linux answer of "co.qavi.music/keepalive": a thin adapter that reads the call and hands
// the wanted activity to the inhibitor, which holds or releases the system's idle-sleep lock
// (logind on Linux). The inhibitor owns the lock's state: a second "hold" keeps the one lock, a
// "release" without a lock does nothing.
class KeepAliveChannelHandler {
public:
    static constexpr QStringView kSetActive = u"setActive";

    // Holds (true) or releases (false) the lock; completes when the wanted state is reached or
    // known to be unreachable.
    using Inhibitor = std::function<Task<>(bool active)>;

    // `inhibitor` must not be empty; whatever it captures outlives the handler.
    explicit KeepAliveChannelHandler(Inhibitor inhibitor);

    // "setActive" with {"active": bool}: anything but a boolean "active" counts as false; the
    // answer carries no value. Other methods: not implemented.
    Task<MethodResult> handle(MethodCall call);

private:
    Inhibitor m_inhibitor;
};

} // namespace qavi
