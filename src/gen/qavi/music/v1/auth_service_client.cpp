/*
 * Sends login and refresh as unary Connect calls and yields the decoded answers.
 */
#include "gen/qavi/music/v1/auth_service_client.h"

#include "gen/connect/typed_call.h"

namespace qavi::music::v1 {

Task<LoginResponse> AuthServiceClient::login(const LoginRequest &request,
                                             std::optional<CancellationToken> token) const
{
    return connect::unary<LoginResponse>(*m_transport, "/qavi.music.v1.AuthService/Login", request,
                                         std::move(token));
}

Task<RefreshResponse> AuthServiceClient::refresh(const RefreshRequest &request,
                                                 std::optional<CancellationToken> token) const
{
    // The request is encoded before this returns, so the task keeps no reference to it and the
    // caller may discard it at once.
    return connect::unary<RefreshResponse>(*m_transport, "/qavi.music.v1.AuthService/Refresh", request,
                                           std::move(token));
}

} // namespace qavi::music::v1
