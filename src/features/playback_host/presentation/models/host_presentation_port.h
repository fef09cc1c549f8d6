#pragma once

// The one interface through which the host screens read and change the host: the current snapshot,
// the snapshots published after it, the current account sign-in and the asynchronous operations.
// Every operation fails only with HostPresentationFailure.

#include "core/async/task.h"
#include "features/playback_host/presentation/models/host_setup_models.h"
#include "features/playback_host/presentation/models/host_view_models.h"

#include <QObject>

#include <chrono>
#include <functional>

namespace qavi {

class HostPresentationPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~HostPresentationPort() override = default;

    // The most recently published snapshot.
    virtual HostPresentationSnapshot snapshot() const = 0;
    // The authorization of the current account sign-in, or none.
    virtual std::optional<HostAuthorization> currentAuthorization() const = 0;

    // `email` is already trimmed by the caller.
    virtual Task<HostAuthorization> authenticate(QString email, QString password) = 0;
    virtual Task<HostPairingChallenge> beginPairing() = 0;
    virtual Task<HostPairingPollResult> pollPairing(QString challengeId) = 0;
    virtual Task<HostSetupCompletion> commitSetup(HostSetupCommitRequest request) = 0;
    virtual Task<HostSetupCompletion> recoverProvisioning() = 0;
    // Sets aside an unfinished setup that cannot be finished (refused for one that recovery may finish).
    virtual Task<void> setAsideUnfinishedSetup() = 0;
    virtual Task<void> changeUsageMode(QString authorizationId, UsageMode mode) = 0;
    // Every listing hands out fresh selection tokens and makes older ones unusable.
    virtual Task<QList<HostAudioEndpoint>> listEndpoints() = 0;
    // `forDeviceId`: the player the test is made for (one being recovered or moved), whose own
    // output it may play on; none for a player not set up yet.
    virtual Task<void> playListenTest(QString selectionToken, std::chrono::milliseconds duration,
                                      std::optional<QString> forDeviceId) = 0;
    virtual Task<void> rebindOutput(QString deviceId, QString selectionToken) = 0;
    virtual Task<void> retryBoundOutput(QString deviceId) = 0;
    virtual Task<void> togglePlayback(QString deviceId) = 0;
    // Completes after every earlier selection.
    virtual Task<void> selectDeviceView(QString deviceId) = 0;
    virtual Task<HostDeviceRemovalResult> removeDevice(QString authorizationId, QString deviceId) = 0;
    virtual Task<void> refreshZoneQuotas() = 0;
    // Every in-flight pairing session is wiped and forgotten.
    virtual Task<void> cancelSetupSession() = 0;
    virtual Task<void> requestExit() = 0;

    // Calls `onSnapshot` with the current snapshot at once, then with every one published later,
    // while `context` lives; disconnect the returned connection to stop.
    QMetaObject::Connection watchSnapshots(QObject *context,
                                           std::function<void(const HostPresentationSnapshot &)> onSnapshot);

Q_SIGNALS:
    // Every snapshot published from now on.
    void changes(const qavi::HostPresentationSnapshot &snapshot);
};

// The outputs as the port lists them now, or none when they could not be listed (a page shows the
// unreadable list with its retry; the cause is the host's to log).
Task<std::optional<QList<HostAudioEndpoint>>> listEndpointsOrNone(HostPresentationPort &port);

} // namespace qavi
