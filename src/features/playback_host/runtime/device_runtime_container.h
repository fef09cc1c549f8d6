#pragma once

#include "core/async/task.h"

#include <functional>

namespace qavi {

class DeviceScope;

// The container of one device's own services (its scope), owned by the device's runtime. The
// runtime needs little of it: to build the eager providers in it at start, to hand it to readers
// while the runtime is ready, and to dispose it as the last step of the shutdown. Whoever needs
// the device's services reads them through an interface that the concrete container also
// implements (see DeviceRuntime::readIfReady).
class DeviceRuntimeContainer {
public:
    virtual ~DeviceRuntimeContainer() = default;

    // Releases the device's services. Called once, after every other shutdown step; a failure is
    // recorded as a shutdown failure. The object itself stays until the runtime is destroyed, so
    // it must stay safe to ask (and to destroy) after disposal.
    virtual Task<> dispose() = 0;
    // The device's scope that the player's screens mount while the runtime runs; null for a
    // container without one, and once disposed.
    virtual DeviceScope *deviceScope() const { return nullptr; }
};

// Closes what an eager provider keeps alive.
using DeviceRuntimeEagerSubscription = std::function<void()>;
// Builds one of the device's services now (so it runs from the start) and keeps it alive until the
// returned subscription is closed at disposal.
using DeviceRuntimeEagerProvider = std::function<DeviceRuntimeEagerSubscription(DeviceRuntimeContainer &)>;

} // namespace qavi
