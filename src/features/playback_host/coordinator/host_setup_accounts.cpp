/*
 * Answers a setup commit's account questions by finding the matching session in the borrowed
 * HostAccountSessions and reading it or calling through it. Work that needs an access token is
 * wrapped in a callable and handed to withAccountRefresh together with its session, so it can run
 * a second time and read the token anew. This object holds no state besides that reference, so
 * each answer reflects the sessions as they are at the time of the call.
 */
#include "features/playback_host/coordinator/host_setup_accounts.h"

#include "features/playback_host/account/host_account_session.h"
#include "features/playback_host/account/host_account_sessions.h"
#include "features/playback_host/account/host_pairing_session.h"
#include "gen/qavi/music/v1/device_service_client.h"

namespace qavi {

std::optional<HostSetupAccountSession> HostAccountSetupAccounts::session(const QString &authorizationId,
                                                                         const std::optional<QString> &challengeId) const
{
    std::shared_ptr<HostAccountSession> account;
    try {
        account = m_sessions.accountFor(authorizationId, challengeId);
    } catch (const HostPresentationFailure &) {
        // A lookup that fails with HostPresentationFailure becomes "no session"; an exception of
        // another type still reaches the caller.
        return std::nullopt;
    }
    HostSetupAccountSession found{account->customerId(), account->customerName(), std::nullopt};
    // An approval exists only for a pairing code. With a challenge id the approval carries the
    // location and device name fixed in the session; a plain sign-in leaves it empty, which is how
    // the caller tells the two apart.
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
    // Unlike in session(), a HostPresentationFailure from this lookup is not caught: it ends the
    // task and reaches whoever awaits it.
    const std::shared_ptr<HostAccountSession> account = m_sessions.accountFor(authorizationId);
    // The token is read when each attempt starts, so the second one carries the refreshed token.
    std::function<Task<>()> attempt = [account, call] { return call(account->accessToken()); };
    Task<> running = m_sessions.withAccountRefresh<void>(account, std::move(attempt));
    co_await std::move(running);
}

Task<ProvisioningCompletion> HostAccountSetupAccounts::finalizePairing(QString challengeId, QString computerName)
{
    const std::shared_ptr<HostPairingSession> pairing = m_sessions.pairingSession(challengeId);
    // The null test has to come first, since the approval flag is read through the pointer. An
    // unknown pairing and one still waiting for approval end with the same failure kind.
    if (!pairing || !pairing->approved)
        throw HostPresentationFailure(HostPresentationFailureKind::recoveryRequired);
    // The local pairing pointer stays in the coroutine's frame until the call has ended, so the
    // coordinator and session used here survive even if the sessions drop the pairing meanwhile.
    Task<ProvisioningCompletion> finalizing = pairing->coordinator->finalizePairing(computerName, pairing->session);
    co_return co_await std::move(finalizing);
}

void HostAccountSetupAccounts::wipePairingSessions()
{
    m_sessions.clearTransientSetup();
}

std::optional<HostAuthorization> HostAccountSetupAccounts::authorization() const
{
    return m_sessions.currentAuthorization();
}

void HostAccountSetupAccounts::replaceAuthorization(HostAuthorization authorization)
{
    m_sessions.replaceAuthorization(std::move(authorization));
}

std::shared_ptr<const void> HostAccountSetupAccounts::signedInSession() const
{
    // The session is handed out as an untyped owner: the caller can hold it and compare it with a
    // later one, but not read it. It is null when there is no current session.
    return m_sessions.currentSession();
}

Task<QList<HostLocationOption>> HostAccountSetupAccounts::readLocations(QString authorizationId)
{
    const std::shared_ptr<HostAccountSession> account = m_sessions.accountFor(authorizationId);
    std::function<Task<QList<HostLocationOption>>()> read = [account] {
        return HostAccountSessions::locationsFor(account);
    };
    Task<QList<HostLocationOption>> reading = m_sessions.withAccountRefresh<QList<HostLocationOption>>(account, read);
    co_return co_await std::move(reading);
}

Task<QString> HostAccountSetupAccounts::revokeDevice(QString authorizationId, QString deviceId)
{
    const std::shared_ptr<HostAccountSession> account = m_sessions.accountFor(authorizationId);
    // The transport is read when each attempt starts, so the second one carries the refreshed token.
    std::function<Task<QString>()> revoke = [account, deviceId]() -> Task<QString> {
        const std::shared_ptr<ApiTransport> transport = account->deviceTransport();
        // Thrown inside the attempt, so withAccountRefresh sees this failure just as it sees one
        // from the call itself.
        if (!transport)
            throw HostPresentationFailure(HostPresentationFailureKind::authenticationDenied);
        music::v1::RevokeDeviceRequest request;
        request.set_device_id(deviceId.toStdString());
        // The client borrows the transport; the local shared pointer keeps that transport alive
        // until the answer has arrived, even if a refresh gives the account another one.
        Task<music::v1::RevokeDeviceResponse> call = music::v1::DeviceServiceClient(*transport).revokeDevice(request);
        const music::v1::RevokeDeviceResponse answer = co_await std::move(call);
        // The id comes from the server's answer, not from the request; an answer without a device
        // gives an empty string instead of a failure.
        co_return answer.has_device() ? QString::fromStdString(answer.device().id()) : QString();
    };
    Task<QString> revoking = m_sessions.withAccountRefresh<QString>(account, revoke);
    co_return co_await std::move(revoking);
}

} // namespace qavi
