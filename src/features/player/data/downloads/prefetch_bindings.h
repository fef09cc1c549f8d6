#pragma once

#include "core/async/promise.h"
#include "core/async/spawn.h"
#include "core/async/task.h"

#include <exception>
#include <memory>

namespace qavi {

class PrefetchRunwayCoordinator;
class QueuePrefetchCoordinator;

// The arming of one background prefetcher once it is bound to the device's queue projection, and
// the reconnect hook that reaches it: a connection restored before the arming completed is passed
// on as soon as it completes; a failed arming swallows the hook.
template<typename Coordinator>
class PrefetchBinding {
public:
    PrefetchBinding() = default;
    PrefetchBinding(const PrefetchBinding &) = delete;
    PrefetchBinding &operator=(const PrefetchBinding &) = delete;

    // The coordinator is also owned by whoever disposes it with the registry.
    void arm(std::shared_ptr<Coordinator> coordinator) { m_arming.setValue(std::move(coordinator)); }
    void fail(std::exception_ptr error) { m_arming.setException(std::move(error)); }
    bool isSettled() const { return m_arming.isDone(); }
    Future<std::shared_ptr<Coordinator>> armed() const { return m_arming.future(); }

    void notifyConnectivityRestored() { spawn(forwardRestored(m_arming.future()), QStringLiteral("player.prefetch")); }

private:
    static Task<> forwardRestored(Future<std::shared_ptr<Coordinator>> arming)
    {
        std::shared_ptr<Coordinator> coordinator;
        try {
            coordinator = co_await arming;
        } catch (...) {
            // Never armed (failed wiring, or the binding went away first): nothing to reset.
            co_return;
        }
        if (coordinator)
            coordinator->onConnectivityRestored();
    }

    Promise<std::shared_ptr<Coordinator>> m_arming;
};

using PrefetchRunwayBinding = PrefetchBinding<PrefetchRunwayCoordinator>;
using QueuePrefetchBinding = PrefetchBinding<QueuePrefetchCoordinator>;

} // namespace qavi
