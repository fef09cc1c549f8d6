#pragma once

// The host coordinator's way to a running device's output rebind: one coordinator per device
// runtime, made once the runtime's engine exists. Only the signature lives here, so that the
// coordinator's ports can name it without the engine's and the runtime's headers.

#include "core/async/task.h"

#include <functional>
#include <memory>

namespace qavi {

class DeviceOutputRebindCoordinator;
class DeviceRuntime;

// The rebind coordinator of a running runtime: the same one for as long as anyone holds it (so a
// second move of the device while one runs is refused). Fails with StateError when the runtime is
// not running or has no routed engine.
using DeviceOutputRebindFactory =
    std::function<Task<std::shared_ptr<DeviceOutputRebindCoordinator>>(std::shared_ptr<DeviceRuntime> runtime)>;

} // namespace qavi
