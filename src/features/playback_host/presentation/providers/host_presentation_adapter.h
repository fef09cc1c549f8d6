#pragma once

// The host's presentation port: forwards every call, with its arguments unchanged, to the object
// of the host engine that does the work, and hands its failures back unchanged. Sign-in, pairing
// and the forgetting of pairing sessions belong to the account sessions; everything else to the
// host coordinator. It keeps no state, no cache and handles no error of its own.

#include "features/playback_host/presentation/models/host_presentation_port.h"

namespace qavi {

class HostAccountSessions;
class HostCoordinator;

class HostPresentationAdapter final : public HostPresentationPort {
    Q_OBJECT

public:
    // Borrows both, which outlive it.
    HostPresentationAdapter(HostCoordinator &coordinator, HostAccountSessions &accounts, QObject *parent = nullptr);

    HostPresentationSnapshot snapshot() const override;
    std::optional<HostAuthorization> currentAuthorization() const override;

    Task<HostAuthorization> authenticate(QString email, QString password) override;
    Task<HostPairingChallenge> beginPairing() override;
    Task<HostPairingPollResult> pollPairing(QString challengeId) override;
    Task<HostSetupCompletion> commitSetup(HostSetupCommitRequest request) override;
    Task<HostSetupCompletion> recoverProvisioning() override;
    Task<void> setAsideUnfinishedSetup() override;
    Task<void> changeUsageMode(QString authorizationId, UsageMode mode) override;
    Task<QList<HostAudioEndpoint>> listEndpoints() override;
    Task<void> playListenTest(QString selectionToken, std::chrono::milliseconds duration,
                              std::optional<QString> forDeviceId) override;
    Task<void> rebindOutput(QString deviceId, QString selectionToken) override;
    Task<void> retryBoundOutput(QString deviceId) override;
    Task<void> togglePlayback(QString deviceId) override;
    Task<void> selectDeviceView(QString deviceId) override;
    Task<HostDeviceRemovalResult> removeDevice(QString authorizationId, QString deviceId) override;
    Task<void> refreshZoneQuotas() override;
    Task<void> cancelSetupSession() override;
    Task<void> requestExit() override;

private:
    HostCoordinator &m_coordinator;
    HostAccountSessions &m_accounts;
};

} // namespace qavi
