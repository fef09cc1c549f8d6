#pragma once

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "qavi/music/v1/auth.pb.h"

#include <optional>

namespace qavi {
class ApiTransport;
}

namespace qavi::music::v1 {

// The client of AuthService: one operation per method, each a POST to
// "/qavi.music.v1.AuthService/<Method>". It holds only its transport, so building one per call costs
// nothing; any number of calls may be in flight at once. Failures: see gen/connect/connect_call.h.
class AuthServiceClient {
public:
    explicit AuthServiceClient(ApiTransport &transport) : m_transport(&transport) {}

    Task<LoginResponse> login(const LoginRequest &request,
                              std::optional<CancellationToken> token = std::nullopt) const;
    Task<RefreshResponse> refresh(const RefreshRequest &request,
                                  std::optional<CancellationToken> token = std::nullopt) const;

private:
    ApiTransport *m_transport;
};

} // namespace qavi::music::v1
