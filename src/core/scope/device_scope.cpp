#include "core/scope/device_scope.h"

#include "core/scope/process_scope.h"

namespace qavi {

DeviceScope::DeviceScope(ProcessScope &process, DeviceRuntimeScope runtime)
    : m_process(process), m_runtime(std::move(runtime))
{
}

DeviceScope::~DeviceScope() = default;

} // namespace qavi
