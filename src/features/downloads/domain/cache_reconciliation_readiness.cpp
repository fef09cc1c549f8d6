#include "features/downloads/domain/cache_reconciliation_readiness.h"

namespace qavi {

void CacheReconciliationReadiness::markReady()
{
    if (m_state != State::pending)
        return;
    m_state = State::ready;
    m_completion.setValue();
}

void CacheReconciliationReadiness::markFailed(std::exception_ptr error, std::optional<QString> stackTrace)
{
    if (m_state != State::pending)
        return;
    m_state = State::failed;
    m_stackTrace = std::move(stackTrace);
    m_completion.setException(std::move(error));
}

Task<> CacheReconciliationReadiness::wait() const
{
    // The future keeps the result alive even if the gate is rebuilt while we wait.
    const Future<void> completion = m_completion.future();
    co_await completion;
}

} // namespace qavi
