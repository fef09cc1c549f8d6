#pragma once

#include "core/async/task.h"
#include "features/playback_host/runtime/device_runtime_scope.h"

#include <QString>

#include <memory>

namespace qavi {

class AuthorizedApiTransport;
class ProcessScope;

// The composition root of one paired device: everything that lives per device token. Built when a
// device token appears and destroyed (members in reverse order) when it is cleared or replaced.
// Members are declared in dependency order; each member that has work in flight is stopped by
// shutdown(), which its owner awaits before destroying the scope.
class DeviceScope {
public:
    DeviceScope(ProcessScope &process, DeviceRuntimeScope runtime, QString deviceToken);
    DeviceScope(const DeviceScope &) = delete;
    DeviceScope &operator=(const DeviceScope &) = delete;
    ~DeviceScope();

    ProcessScope &process() const { return m_process; }
    const DeviceRuntimeScope &runtime() const { return m_runtime; }
    const ScopedAppLogger &logger() const { return m_runtime.logger(); }
    // The device token this scope serves; a new token builds a new scope.
    const QString &deviceToken() const { return m_deviceToken; }
    // The gateway transport of this device: its device token as "Device", over the process's
    // HTTP client; an "unauthenticated" answer clears the token if it is still the current one.
    AuthorizedApiTransport &gatewayTransport() const { return *m_gatewayTransport; }

    // Stops what the members have in flight, in reverse order of the members. Called once.
    Task<> shutdown();

private:
    ProcessScope &m_process;
    DeviceRuntimeScope m_runtime;
    QString m_deviceToken;
    std::unique_ptr<AuthorizedApiTransport> m_gatewayTransport;
};

} // namespace qavi
