#pragma once

// The two handles of a device runtime that need nothing of its container: the failure log over the
// device's scoped logger, and the port that closes one of the device's own transports.

#include "core/logging/app_logger.h"
#include "features/playback_host/runtime/device_runtime_handles.h"

#include <memory>

namespace qavi {

class DeviceRuntimeTransport;

// Logs a failed start at error level, tag "playback_host.runtime", "Device runtime failed", with
// the device's provenance.
class ScopedDeviceRuntimeFailureLog final : public DeviceRuntimeFailureLog {
public:
    explicit ScopedDeviceRuntimeFailureLog(ScopedAppLogger logger) : m_logger(std::move(logger)) {}
    void runtimeFailed(const std::exception_ptr &error) override;

private:
    ScopedAppLogger m_logger;
};

// Closes the device's transport once (cancelling its signal and every call in flight).
class DeviceRuntimeTransportCloser final : public DeviceRuntimeTransportPort {
public:
    // Shared with the device's services that call through it.
    explicit DeviceRuntimeTransportCloser(std::shared_ptr<DeviceRuntimeTransport> transport)
        : m_transport(std::move(transport))
    {
    }
    Task<> close() override;

private:
    std::shared_ptr<DeviceRuntimeTransport> m_transport;
};

} // namespace qavi
