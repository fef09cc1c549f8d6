#include "app/host/device_scope_container.h"

#include "app/scope/device_scope.h"

namespace qavi {

DeviceScopeContainer::DeviceScopeContainer(std::unique_ptr<DeviceScope> scope) : m_scope(std::move(scope)) {}

DeviceScopeContainer::~DeviceScopeContainer() = default;

Task<> DeviceScopeContainer::dispose()
{
    if (m_disposing || !m_scope)
        co_return;
    m_disposing = true;
    std::exception_ptr failure;
    try {
        auto stopping = m_scope->shutdown();
        co_await std::move(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    // Gone also when a member failed to stop: the runtime records the failure, and nothing may
    // reach the scope any more.
    m_scope.reset();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace qavi
