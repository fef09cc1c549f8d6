#pragma once

#include "features/playback_host/runtime/device_runtime_scope.h"

#include <QString>

namespace qavi {

class ProcessScope;

// The composition root of one paired device: everything that lives per device token. Built when a
// device token appears and destroyed (members in reverse order) when it is cleared or replaced.
class DeviceScope {
public:
    DeviceScope(ProcessScope &process, DeviceRuntimeScope runtime);
    DeviceScope(const DeviceScope &) = delete;
    DeviceScope &operator=(const DeviceScope &) = delete;
    ~DeviceScope();

    ProcessScope &process() const { return m_process; }
    const DeviceRuntimeScope &runtime() const { return m_runtime; }
    const ScopedAppLogger &logger() const { return m_runtime.logger(); }

private:
    ProcessScope &m_process;
    DeviceRuntimeScope m_runtime;
};

} // namespace qavi
