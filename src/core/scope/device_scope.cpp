#include "core/scope/device_scope.h"

#include "core/scope/process_scope.h"

namespace qavi {

DeviceScope::DeviceScope(ProcessScope &process, DeviceRuntimeScope runtime, QString deviceToken)
    : m_process(process), m_runtime(std::move(runtime)), m_deviceToken(std::move(deviceToken))
{
}

DeviceScope::~DeviceScope() = default;

Task<> DeviceScope::shutdown()
{
    // Nothing of the current members has work in flight.
    co_return;
}

} // namespace qavi
