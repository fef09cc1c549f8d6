#include "features/playback_host/coordinator/host_setup_accounts.h"

#include "features/playback_host/account/host_account_session.h"
#include "features/playback_host/account/host_account_sessions.h"
#include "features/playback_host/account/host_pairing_session.h"

namespace qavi {

std::optional<HostSetupAccountSession> HostAccountSetupAccounts::session(const QString &authorizationId,
                                                                         const std::optional<QString> &challengeId) const
{
    std::shared_ptr<HostAccountSession> account;
    try {
        account = m_sessions.accountFor(authorizationId, challengeId);
    } catch (const HostPresentationFailure &) {
        return std::nullopt;
    }
    HostSetupAccountSession found{account->customerId(), account->customerName(), std::nullopt};
    if (challengeId) {
        HostPairingApproval approval;
        approval.fixedLocationId = account->fixedLocationId();
        approval.fixedDeviceName = account->fixedDeviceName();
        found.approval = std::move(approval);
    }
    return found;
}

std::optional<QString> HostAccountSetupAccounts::customerName() const
{
    const std::shared_ptr<HostAccountSession> current = m_sessions.currentSession();
    return current ? std::optional<QString>(current->customerName()) : std::nullopt;
}

Task<> HostAccountSetupAccounts::withAccountRefresh(QString authorizationId,
                                                    std::function<Task<>(QString accessToken)> call)
{
    const std::shared_ptr<HostAccountSession> account = m_sessions.accountFor(authorizationId);
    // The token is read when each attempt starts, so the second one carries the refreshed token.
    std::function<Task<>()> attempt = [account, call] { return call(account->accessToken()); };
    Task<> running = m_sessions.withAccountRefresh<void>(account, std::move(attempt));
    co_await std::move(running);
}

Task<ProvisioningCompletion> HostAccountSetupAccounts::finalizePairing(QString challengeId, QString computerName)
{
    const std::shared_ptr<HostPairingSession> pairing = m_sessions.pairingSession(challengeId);
    if (!pairing || !pairing->approved)
        throw HostPresentationFailure(HostPresentationFailureKind::recoveryRequired);
    Task<ProvisioningCompletion> finalizing = pairing->coordinator->finalizePairing(computerName, pairing->session);
    co_return co_await std::move(finalizing);
}

void HostAccountSetupAccounts::countRegistration(const QString &locationId)
{
    std::optional<HostAuthorization> authorization = m_sessions.currentAuthorization();
    if (!authorization)
        return;
    for (HostLocationOption &option : authorization->locations)
        if (option.locationId == locationId)
            ++option.registeredCount;
    m_sessions.replaceAuthorization(std::move(*authorization));
}

void HostAccountSetupAccounts::wipePairingSessions()
{
    m_sessions.clearTransientSetup();
}

} // namespace qavi
