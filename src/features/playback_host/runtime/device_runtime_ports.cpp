/*
 * Adapts the device's scoped logger and its transport to the handle interfaces through which a
 * runtime reports a failed start and closes connections.
 */
#include "features/playback_host/runtime/device_runtime_ports.h"

#include "core/network/device_runtime_transport.h"

namespace qavi {

void ScopedDeviceRuntimeFailureLog::runtimeFailed(const std::exception_ptr &error)
{
    m_logger.error(QStringLiteral("playback_host.runtime"), QStringLiteral("Device runtime failed"),
                   describeException(error));
}

Task<> DeviceRuntimeTransportCloser::close()
{
    m_transport->close();
    co_return;
}

} // namespace qavi
