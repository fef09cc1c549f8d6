/*
 * Forwards support-session calls to the gateway client and converts both directions through the
 * wire mapping functions. Each method is a coroutine that awaits one client call and maps the
 * answer, so a StateError from the mapping reaches the awaiting caller just as an exception from
 * the client does.
 */
#include "features/support/data/gateway_support_session_gateway.h"

#include "features/gateway/data/gateway_client.h"
#include "features/support/data/support_session_wire_mapping.h"

namespace qavi {

Task<std::optional<SupportSession>> GatewaySupportSessionGateway::get(QString sessionId)
{
    const auto answer = co_await m_client.getSupportSession(std::move(sessionId));
    // No answer is passed on as an empty optional; an answer that is present but malformed throws
    // in the mapping instead.
    if (!answer)
        co_return std::nullopt;
    co_return supportSessionFromProto(*answer);
}

Task<SupportSession> GatewaySupportSessionGateway::respond(bool approve, SupportScopes approvedScopes,
                                                           QString sessionId)
{
    const auto answer =
        co_await m_client.respondSupportSession(std::move(sessionId), approve, supportScopesToProto(approvedScopes));
    co_return supportSessionFromProto(answer);
}

Task<SupportSession> GatewaySupportSessionGateway::end(SupportSessionEndReason reason, QString sessionId)
{
    const auto answer = co_await m_client.endSupportSession(supportEndReasonToProto(reason), std::move(sessionId));
    co_return supportSessionFromProto(answer);
}

Task<SupportCommandResult> GatewaySupportSessionGateway::publishResult(SupportCommandResult result)
{
    const auto answer = co_await m_client.publishCommandResult(supportCommandResultToProto(result));
    co_return supportCommandResultFromProto(answer);
}

Task<SupportSessionReconciliation> GatewaySupportSessionGateway::reconcile()
{
    const auto answer = co_await m_client.reconcileSupportSession();
    SupportSessionReconciliation out;
    out.serverTime = answer.serverTime;
    out.receivedAt = answer.receivedAt;
    // The server and receive times are filled in even without a session, so an empty session is a
    // valid result.
    if (answer.session)
        out.session = supportSessionFromProto(*answer.session);
    co_return out;
}

} // namespace qavi
