#pragma once

#include "core/async/task.h"
#include "features/support/domain/support_session.h"

#include <optional>

namespace qavi {

// The service side of support sessions: one unary call per operation; failures reach the caller
// unchanged, and an answer that lacks what the operation returns fails the call.
class SupportSessionGateway {
public:
    virtual ~SupportSessionGateway() = default;

    virtual Task<std::optional<SupportSession>> get(QString sessionId) = 0;
    virtual Task<SupportSession> respond(bool approve, SupportScopes approvedScopes, QString sessionId) = 0;
    virtual Task<SupportSession> end(SupportSessionEndReason reason, QString sessionId) = 0;
    virtual Task<SupportCommandResult> publishResult(SupportCommandResult result) = 0;
    virtual Task<SupportSessionReconciliation> reconcile() = 0;
};

// The part of a gateway command that the session lifecycle reads.
struct SupportLifecycleCommand {
    enum class Type { request, activated, end, other };

    Type type = Type::other;
    // The command comes from the service's support staff.
    bool fromSupport = false;
    QString commandId;
    QString supportSessionId;
    QString targetClientInstanceId;
    std::optional<UtcTime> issuedAt;
    std::optional<UtcTime> expiresAt;

    bool operator==(const SupportLifecycleCommand &) const = default;
};

} // namespace qavi
