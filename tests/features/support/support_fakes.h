#pragma once

// Stand-ins for the service side of support sessions, scripted per test.

#include "core/async/promise.h"
#include "features/support/domain/support_session_gateway.h"

#include <map>
#include <vector>

namespace qavi::test {

inline UtcTime secondsAfterStart(UtcTime start, qint64 seconds)
{
    return start + std::chrono::seconds(seconds);
}

class FakeSupportGateway final : public SupportSessionGateway {
public:
    // Answers of get by session id; a missing id answers none.
    std::map<QString, SupportSession> sessions;
    // The phase and end reason that end answers with (the session comes from `sessions`).
    SupportSessionPhase endPhase = SupportSessionPhase::ended;
    std::optional<SupportSessionEndReason> endAnswerReason;
    bool failGet = false;
    bool failEnd = false;
    int failPublishCount = 0;
    std::optional<SupportSession> respondAnswer;
    SupportSessionReconciliation reconciliation;
    // While set, get waits for it.
    std::optional<Promise<void>> holdGet;

    std::vector<QString> gets;
    std::vector<std::pair<SupportSessionEndReason, QString>> ends;
    std::vector<SupportCommandResult> published;
    struct Response {
        bool approve;
        SupportScopes scopes;
        QString sessionId;
    };
    std::vector<Response> responses;

    Task<std::optional<SupportSession>> get(QString sessionId) override
    {
        gets.push_back(sessionId);
        if (holdGet) {
            const auto wait = holdGet->future();
            co_await wait;
        }
        if (failGet)
            throw std::runtime_error("get failed");
        const auto it = sessions.find(sessionId);
        if (it == sessions.end())
            co_return std::nullopt;
        co_return std::optional<SupportSession>(it->second);   // a copy: co_return moves from lvalues
    }
    Task<SupportSession> respond(bool approve, SupportScopes scopes, QString sessionId) override
    {
        responses.push_back({approve, scopes, sessionId});
        if (!respondAnswer)
            throw std::runtime_error("respond failed");
        co_return SupportSession(*respondAnswer);
    }
    Task<SupportSession> end(SupportSessionEndReason reason, QString sessionId) override
    {
        ends.emplace_back(reason, sessionId);
        if (failEnd)
            throw std::runtime_error("end failed");
        auto session = sessions.count(sessionId) ? sessions.at(sessionId) : SupportSession{sessionId, QStringLiteral("dev-1")};
        session.phase = endPhase;
        session.endReason = endAnswerReason;
        co_return session;
    }
    Task<SupportCommandResult> publishResult(SupportCommandResult result) override
    {
        published.push_back(result);
        if (failPublishCount > 0) {
            --failPublishCount;
            throw std::runtime_error("publish failed");
        }
        co_return result;
    }
    Task<SupportSessionReconciliation> reconcile() override { co_return SupportSessionReconciliation(reconciliation); }
};

} // namespace qavi::test
