/*
 * Puts the host coordinator and the account sessions behind the one port the host screens use.
 * Sign-in, pairing and the current authorization go to the account sessions; the snapshot, setup
 * commits, recovery, outputs, playback and removal go to the coordinator. An authorization id
 * obtained through the first group is handed back in by commits, mode changes and removals in the
 * second. The adapter adds no checks or state of its own to these calls.
 */
#include "features/playback_host/presentation/providers/host_presentation_adapter.h"

#include "features/playback_host/account/host_account_sessions.h"
#include "features/playback_host/coordinator/host_coordinator.h"

namespace qavi {

HostPresentationAdapter::HostPresentationAdapter(HostCoordinator &coordinator, HostAccountSessions &accounts,
                                                 QObject *parent)
    : HostPresentationPort(parent), m_coordinator(coordinator), m_accounts(accounts)
{
    // Signal to signal: each change the coordinator announces goes out again as the port's own, so
    // listeners need to know only the port. Qt drops the connection when either object is
    // destroyed.
    connect(&coordinator, &HostCoordinator::changes, this, &HostPresentationPort::changes);
}

HostPresentationSnapshot HostPresentationAdapter::snapshot() const
{
    return m_coordinator.snapshot();
}

std::optional<HostAuthorization> HostPresentationAdapter::currentAuthorization() const
{
    return m_accounts.currentAuthorization();
}

Task<HostAuthorization> HostPresentationAdapter::authenticate(QString email, QString password)
{
    // Not a coroutine: the callee's task is returned as it is, and these parameters end with this
    // call, so the strings are moved on.
    return m_accounts.authenticate(std::move(email), std::move(password));
}

Task<HostPairingChallenge> HostPresentationAdapter::beginPairing()
{
    return m_accounts.beginPairing();
}

Task<HostPairingPollResult> HostPresentationAdapter::pollPairing(QString challengeId)
{
    return m_accounts.pollPairing(std::move(challengeId));
}

Task<HostSetupCompletion> HostPresentationAdapter::commitSetup(HostSetupCommitRequest request)
{
    return m_coordinator.commit(std::move(request));
}

Task<HostSetupCompletion> HostPresentationAdapter::recoverProvisioning()
{
    return m_coordinator.recover();
}

Task<void> HostPresentationAdapter::setAsideUnfinishedSetup()
{
    return m_coordinator.setAsideUnfinishedSetup();
}

Task<void> HostPresentationAdapter::changeUsageMode(QString authorizationId, UsageMode mode)
{
    return m_coordinator.changeUsageMode(std::move(authorizationId), mode);
}

Task<QList<HostAudioEndpoint>> HostPresentationAdapter::listEndpoints()
{
    // List before a listen test, a rebind or a commit, since each of them names its output by a
    // token from a listing.
    return m_coordinator.list();
}

Task<void> HostPresentationAdapter::playListenTest(QString selectionToken, std::chrono::milliseconds duration,
                                                   std::optional<QString> forDeviceId)
{
    // The coordinator takes the duration first, unlike the port.
    return m_coordinator.play(duration, std::move(selectionToken), std::move(forDeviceId));
}

Task<void> HostPresentationAdapter::rebindOutput(QString deviceId, QString selectionToken)
{
    return m_coordinator.rebind(std::move(deviceId), std::move(selectionToken));
}

Task<void> HostPresentationAdapter::retryBoundOutput(QString deviceId)
{
    return m_coordinator.retryBoundOutput(std::move(deviceId));
}

Task<void> HostPresentationAdapter::togglePlayback(QString deviceId)
{
    return m_coordinator.togglePlayback(std::move(deviceId));
}

Task<void> HostPresentationAdapter::selectDeviceView(QString deviceId)
{
    return m_coordinator.selectDeviceView(std::move(deviceId));
}

Task<HostDeviceRemovalResult> HostPresentationAdapter::removeDevice(QString authorizationId, QString deviceId)
{
    // Both ids are strings, so the compiler would not notice them swapped; the authorization comes
    // first.
    return m_coordinator.remove(std::move(authorizationId), std::move(deviceId));
}

Task<void> HostPresentationAdapter::refreshZoneQuotas()
{
    return m_coordinator.refreshZoneQuotas();
}

Task<void> HostPresentationAdapter::cancelSetupSession()
{
    // Touches the account sessions only; nothing here asks the coordinator to undo a commit. The
    // call yields no task to pass on, so this method is itself a coroutine.
    m_accounts.clearTransientSetup();
    co_return;
}

Task<void> HostPresentationAdapter::requestExit()
{
    return m_coordinator.requestExit();
}

} // namespace qavi
