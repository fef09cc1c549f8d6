#pragma once

// The host's way to the service for a staff account: sign-in (Login, then the account's customer
// through a setup transport), token refresh, the setup transports, and the persistence of the
// account's refresh token.

#include "core/async/task.h"
#include "qavi/music/v1/auth.pb.h"

#include <QString>

#include <memory>

namespace qavi {

class ApiTransport;
class Clock;
class HostAccountRefreshPersistence;
class HostAccountRefreshStore;
class HostAccountSession;
class SetupConnectTransportFactory;

class HostAccountGateway {
public:
    // Borrows all four, which outlive the gateway. `apiTransport` carries no credential of its
    // own: it is the one Login and Refresh are called on. The sessions it makes call back into the
    // gateway, so it outlives them too.
    HostAccountGateway(ApiTransport &apiTransport, const SetupConnectTransportFactory &transports,
                       HostAccountRefreshStore &refreshStore, const Clock &clock);
    ~HostAccountGateway();

    // A session for the account. A blank e-mail, an empty password, an incomplete Login answer
    // (no user, an access token that is no bearer proof, an empty refresh token or customer id) or
    // an unusable customer fail with HostPresentationFailure(authenticationDenied); the first two
    // before any call. Errors of the calls pass unchanged.
    Task<std::shared_ptr<HostAccountSession>> signIn(QString email, QString password);
    Task<music::v1::RefreshResponse> refresh(QString refreshToken);
    // Throws ArgumentError for a proof that is blank or has surrounding blanks.
    std::shared_ptr<ApiTransport> transportFor(const QString &accessToken) const;
    HostAccountRefreshPersistence &refreshPersistence() const { return *m_persistence; }

private:
    ApiTransport &m_apiTransport;
    const SetupConnectTransportFactory &m_transports;
    const Clock &m_clock;
    // Shared with every session this gateway signs in.
    std::shared_ptr<HostAccountRefreshPersistence> m_persistence;
};

} // namespace qavi
