#pragma once

// A support-session gateway whose answers the test scripts or holds.

#include "core/async/promise.h"
#include "features/support/domain/support_session_gateway.h"

#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qavi::test {

class FakeSupportGateway final : public SupportSessionGateway {
public:
    std::vector<SupportCommandResult> published;
    std::deque<Promise<SupportCommandResult>> heldPublications;
    bool holdPublications = false;
    bool failPublications = false;

    int reconciles = 0;
    SupportSessionReconciliation reconciliation;
    // Holds the next reconciliation until completed.
    std::shared_ptr<Promise<void>> reconcileGate;

    Task<std::optional<SupportSession>> get(QString) override { co_return std::nullopt; }
    Task<SupportSession> respond(bool, SupportScopes, QString) override { co_return SupportSession{}; }
    Task<SupportSession> end(SupportSessionEndReason, QString) override { co_return SupportSession{}; }
    Task<SupportSessionReconciliation> reconcile() override
    {
        ++reconciles;
        if (auto gate = std::exchange(reconcileGate, nullptr)) {
            auto future = gate->future();
            co_await future;
        }
        co_return SupportSessionReconciliation(reconciliation);   // a plain member would be moved out
    }
    Task<SupportCommandResult> publishResult(SupportCommandResult result) override
    {
        published.push_back(result);
        if (holdPublications) {
            heldPublications.emplace_back();
            auto answer = heldPublications.back().future();
            co_return co_await answer;
        }
        if (failPublications)
            throw std::runtime_error("publication failed");
        co_return result;
    }
};

} // namespace qavi::test
