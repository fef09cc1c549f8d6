#pragma once

#include "features/support/domain/support_session_gateway.h"

namespace qavi {

class GatewayClient;

// The support-session calls of the process's gateway client, mapped to the support records.
// Borrows the client, which outlives it.
class GatewaySupportSessionGateway final : public SupportSessionGateway {
public:
    explicit GatewaySupportSessionGateway(GatewayClient &client) : m_client(client) {}

    Task<std::optional<SupportSession>> get(QString sessionId) override;
    Task<SupportSession> respond(bool approve, SupportScopes approvedScopes, QString sessionId) override;
    Task<SupportSession> end(SupportSessionEndReason reason, QString sessionId) override;
    Task<SupportCommandResult> publishResult(SupportCommandResult result) override;
    Task<SupportSessionReconciliation> reconcile() override;

private:
    GatewayClient &m_client;
};

} // namespace qavi
