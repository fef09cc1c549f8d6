#pragma once

// The output rebind of the playback host's device runtimes: one DeviceOutputRebindCoordinator per
// running runtime, over the engine facade of the runtime's device scope, the rebind admission the
// runtime factory bound to its container, the host's routing store and its binding files.

#include "features/playback_host/routing/device_output_rebind_factory.h"

#include <map>
#include <memory>

namespace qavi {

class DeviceRuntime;
class OutputRoutingBindingRepository;
class OutputRoutingStore;

class DeviceScopeRebindFactory {
public:
    // Borrows the host's routing store and binding repository, which outlive the factory and every
    // coordinator it hands out.
    DeviceScopeRebindFactory(OutputRoutingStore &routing, OutputRoutingBindingRepository &bindings);
    ~DeviceScopeRebindFactory();
    DeviceScopeRebindFactory(const DeviceScopeRebindFactory &) = delete;
    DeviceScopeRebindFactory &operator=(const DeviceScopeRebindFactory &) = delete;

    // The runtime's coordinator, once its engine is built: the one already handed out while anyone
    // still holds it, else a new one. ArgumentError("runtime") for none; StateError "Device runtime
    // <id> is not running" unless it is ready (also when it stops while its engine is built), and
    // "Device runtime <id> has no routed engine" when its engine plays on no route of its own.
    // The coordinator never keeps the runtime alive: once the runtime has stopped, its moves fail
    // and fault nothing (its engine went with it).
    Task<std::shared_ptr<DeviceOutputRebindCoordinator>> coordinatorFor(std::shared_ptr<DeviceRuntime> runtime);

    // The factory as the host coordinator calls it; shares the factory.
    static DeviceOutputRebindFactory forHost(std::shared_ptr<DeviceScopeRebindFactory> factory);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::map<std::weak_ptr<DeviceRuntime>, std::weak_ptr<DeviceOutputRebindCoordinator>, std::owner_less<>> m_handedOut;
};

} // namespace qavi
