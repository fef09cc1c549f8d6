#include "app/scope/device_scope.h"

#include "app/scope/process_scope.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/timed_network_access.h"

namespace qavi {

DeviceScope::DeviceScope(ProcessScope &process, DeviceRuntimeScope runtime, QString deviceToken)
    : m_process(process), m_runtime(std::move(runtime)), m_deviceToken(std::move(deviceToken)),
      m_gatewayTransport(createDeviceGatewayTransport(process.apiBaseUrl(), process.connectHttpClient(),
                                                      process.deviceTokenController()))
{
}

DeviceScope::~DeviceScope() = default;

Task<> DeviceScope::shutdown()
{
    // Nothing of the current members has work in flight.
    co_return;
}

} // namespace qavi
