#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"

#include <QString>

#include <exception>
#include <optional>

namespace qavi {

// A one-shot gate of the device: ready once the downloads were reconciled with the cache, failed
// when that went wrong. Prefetchers and standby preparation wait on it and switch prefetching off
// when it fails. Only the first markReady/markFailed counts. A failure nobody waits for is fine.
class CacheReconciliationReadiness {
public:
    enum class State { pending, ready, failed };

    void markReady();
    void markFailed(std::exception_ptr error, std::optional<QString> stackTrace = std::nullopt);

    State state() const { return m_state; }
    const std::optional<QString> &stackTrace() const { return m_stackTrace; }

    // Completes when ready; rethrows the failure when failed.
    Task<> wait() const;

private:
    Promise<void> m_completion;
    State m_state = State::pending;
    std::optional<QString> m_stackTrace;
};

} // namespace qavi
