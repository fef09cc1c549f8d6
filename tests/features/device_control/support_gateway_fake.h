#pragma once

// A support-session gateway whose answers the test scripts or holds.

#include "core/async/promise.h"
#include "features/support/domain/support_session_gateway.h"

#include <deque>
#include <map>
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

    // The sessions the service knows, by id; the ids asked for, in order.
    std::map<QString, SupportSession> sessions;
    std::vector<QString> gets;

    Task<std::optional<SupportSession>> get(QString id) override
    {
        gets.push_back(id);
        const auto it = sessions.find(id);
        if (it == sessions.end())
            co_return std::nullopt;
        co_return it->second;
    }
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
