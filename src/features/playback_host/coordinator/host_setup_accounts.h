#pragma once

// The account side of the host as a setup commit uses it: the session of a sign-in or of an
// approved pairing code, calls with one token refresh, the pairing's own finalization, and the
// bookkeeping after a player was added.

#include "features/playback_host/coordinator/host_coordinator_ports.h"

namespace qavi {

class HostAccountSessions;

class HostAccountSetupAccounts final : public HostSetupAccounts {
public:
    // Borrows the sessions, which outlive this object.
    explicit HostAccountSetupAccounts(HostAccountSessions &sessions) : m_sessions(sessions) {}

    std::optional<HostSetupAccountSession> session(const QString &authorizationId,
                                                   const std::optional<QString> &challengeId) const override;
    std::optional<QString> customerName() const override;
    Task<> withAccountRefresh(QString authorizationId, std::function<Task<>(QString accessToken)> call) override;
    Task<ProvisioningCompletion> finalizePairing(QString challengeId, QString computerName) override;
    void wipePairingSessions() override;

    std::optional<HostAuthorization> authorization() const override;
    void replaceAuthorization(HostAuthorization authorization) override;
    std::shared_ptr<const void> signedInSession() const override;
    Task<QList<HostLocationOption>> readLocations(QString authorizationId) override;
    Task<QString> revokeDevice(QString authorizationId, QString deviceId) override;

private:
    HostAccountSessions &m_sessions;
};

} // namespace qavi
