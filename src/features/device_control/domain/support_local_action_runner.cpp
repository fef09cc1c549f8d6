#include "features/device_control/domain/support_local_action_runner.h"

#include <stdexcept>
#include <utility>

namespace qavi {

SupportLocalActionRunner::SupportLocalActionRunner(ActivityTest isSupportActive,
                                                   Preparation prepareLocalOverride)
    : m_isSupportActive(std::move(isSupportActive))
    , m_prepareLocalOverride(std::move(prepareLocalOverride))
{
    if (!m_isSupportActive || !m_prepareLocalOverride)
        throw std::invalid_argument("the local action gate needs an activity test and a preparation");
}

SupportLocalActionRunner SupportLocalActionRunner::passThrough()
{
    return SupportLocalActionRunner([] { return false; }, []() -> Task<> { co_return; });
}

Task<> SupportLocalActionRunner::run(Action action)
{
    if (!action)
        throw std::invalid_argument("the local action gate was given no action");
    if (m_isSupportActive()) {
        // Named before the await: the gate may be gone when the preparation ends, and nothing
        // of it is read after this point.
        auto preparation = m_preparation.run(m_prepareLocalOverride);
        co_await preparation;
    }
    co_await action();
}

} // namespace qavi
