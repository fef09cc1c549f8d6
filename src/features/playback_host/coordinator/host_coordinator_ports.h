#pragma once

// What the host coordinator needs of its neighbours, each as narrow as its use: the roster of
// device runtimes over the committed manifest, the render outputs the system offers, the account
// and pairing sessions of the user setting up a player, the provisioning calls of one setup
// transport, and the system media session.

#include "core/async/cancellation.h"
#include "core/async/task.h"
#include "features/playback_host/data/device_provisioning_coordinator.h"
#include "features/playback_host/domain/host_records.h"
#include "features/playback_host/presentation/models/host_setup_models.h"
#include "features/playback_host/routing/device_output_rebind_factory.h"
#include "features/playback_host/runtime/device_runtime_state.h"
#include "features/playback_host/runtime/device_runtime_scope.h"
#include "features/player/domain/audio_output_status.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qavi {

class DeviceScope;

// One device runtime as the coordinator watches it.
class HostDeviceRuntimeHandle : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~HostDeviceRuntimeHandle() override = default;

    virtual DeviceRuntimeState state() const = 0;
    // Set by the runtime when the service revoked its device.
    virtual bool isRevoked() const = 0;
    // The runtime itself (the host's output rebind works on it), or null.
    virtual std::shared_ptr<DeviceRuntime> deviceRuntime() const { return nullptr; }
    // The per-device scope the device screens mount while the runtime runs, or null.
    virtual DeviceScope *container() const { return nullptr; }
    virtual std::optional<QString> nowPlayingTitle() const { return std::nullopt; }
    virtual std::optional<double> volumeLevel() const { return std::nullopt; }
    virtual bool isMuted() const { return false; }
    virtual bool isPlaying() const { return false; }
    // The player's record of a failed output route while the runtime runs, else none.
    virtual std::optional<OutputRouteRecoveryState> outputRouteRecovery() const { return std::nullopt; }
    // Starts playback once the player's engine is ready (the resume after an output recovery),
    // unless `abandoned` is cancelled meanwhile; false when nothing could start.
    virtual Task<bool> startWhenEngineReady(CancellationToken abandoned)
    {
        Q_UNUSED(abandoned);
        co_return false;
    }
    // The device was moved to another output: its player's lost route is over.
    virtual void outputRouteRestored() {}

    // Playing as the exit question counts it: ready, its now-playing neither loading nor failed,
    // and the intent playing.
    virtual bool isPlayingSteadily() const { return false; }
    // Toggles play and pause of the device's player; a runtime without a ready player does nothing.
    virtual void togglePlay() {}

Q_SIGNALS:
    void stateChanged();
    // What the device's row shows (now playing, volume) changed.
    void presentationChanged();
    // The player's output route recovery record changed.
    void outputRouteRecoveryChanged();
};

// One device of the roster: its descriptor, the state of its runtime (or of its last failed
// start) and the runtime, if one was built.
struct HostRosterEntry {
    DeviceRuntimeDescriptor descriptor;
    DeviceRuntimeState state = DeviceRuntimeIdle{};
    HostDeviceRuntimeHandle *runtime = nullptr;
};

// The roster of device runtimes over the committed manifest.
class HostRoster {
public:
    virtual ~HostRoster() = default;

    virtual const HostManifest &manifest() const = 0;
    // Every entry in roster order.
    virtual std::vector<HostRosterEntry> roster() const = 0;
    // Adopts a newly committed generation; refuses (changing nothing) what checkHostManifestAdoption
    // refuses.
    virtual void applyCommittedManifest(std::vector<DeviceRuntimeDescriptor> descriptors, HostManifest manifest) = 0;
    // Starts the device's runtime unless it is starting or failed; completes with its entry when
    // that start ends.
    virtual Task<HostRosterEntry> startDevice(QString deviceId) = 0;
    // Replaces the device's runtime by a new one started for `reason` (its old one shut down
    // first); completes with its entry when that start ends.
    virtual Task<HostRosterEntry> retryRuntime(QString deviceId, DeviceRuntimeStartReason reason) = 0;
    // Shuts the device's runtime down when it has one; the shutdown's failure reaches the caller.
    virtual Task<> shutdownDevice(QString deviceId) = 0;
};

// Builds the roster at the first commit or at recovery.
using HostControllerFactory =
    std::function<std::unique_ptr<HostRoster>(HostManifest manifest, std::vector<DeviceRuntimeDescriptor> descriptors)>;

// One render output the system offers.
struct HostEndpointOption {
    QString endpointId;
    QString label;
    bool isSystemDefault = false;
    bool operator==(const HostEndpointOption &) const = default;
};

class HostEndpointInventory {
public:
    virtual ~HostEndpointInventory() = default;
    // Asks the system again.
    virtual Task<> refresh() = 0;
    // The outputs as last learned, in the system's order.
    virtual std::vector<HostEndpointOption> options() const = 0;
};

// The account or pairing session a setup commits for.
struct HostSetupAccountSession {
    QString customerId;
    QString customerName;
    // The pairing path: what the dashboard approved (none while the code waits).
    std::optional<HostPairingApproval> approval;
};

// The signed-in account and the pairing sessions of the setup flow.
class HostSetupAccounts {
public:
    virtual ~HostSetupAccounts() = default;

    // The session of a sign-in (no challenge) or of a pairing challenge of it, or none.
    virtual std::optional<HostSetupAccountSession> session(const QString &authorizationId,
                                                           const std::optional<QString> &challengeId) const = 0;
    // The signed-in account's customer name, or none.
    virtual std::optional<QString> customerName() const = 0;
    // Runs `call` with the access token of the sign-in; when the service answers unauthenticated
    // the token is refreshed once and the call runs again.
    virtual Task<> withAccountRefresh(QString authorizationId, std::function<Task<>(QString accessToken)> call) = 0;
    // Finalizes the approved pairing of a challenge through its own provisioning. Fails with
    // HostPresentationFailure(recoveryRequired) when the session is gone or not approved.
    virtual Task<ProvisioningCompletion> finalizePairing(QString challengeId, QString computerName) = 0;
    // Wipes and forgets every pairing session.
    virtual void wipePairingSessions() = 0;

    // The authorization of the current sign-in, or none.
    virtual std::optional<HostAuthorization> authorization() const = 0;
    // Replaces the current authorization; ignored without one.
    virtual void replaceAuthorization(HostAuthorization authorization) = 0;
    // The session of the current sign-in, or null; held only to tell later whether it is still the
    // current one (two sign-ins may share an authorization id).
    virtual std::shared_ptr<const void> signedInSession() const = 0;
    // The location options of the sign-in, read again with one token refresh.
    virtual Task<QList<HostLocationOption>> readLocations(QString authorizationId) = 0;
    // Asks the service, with one token refresh, to revoke the device; answers the id of the device
    // the service's answer names (empty when it names none).
    virtual Task<QString> revokeDevice(QString authorizationId, QString deviceId) = 0;
};

// Makes a provisioning coordinator whose account calls carry the access token, or none (pairing,
// recovery, acknowledgement). The pointer keeps alive whatever the coordinator runs over.
using HostProvisioningFactory =
    std::function<std::shared_ptr<DeviceProvisioningCoordinator>(std::optional<QString> accessToken)>;

// Plays the two-second listen test on one output (OutputRoutingListenTestService over the host's
// inventory), for the player being set up when there is one; fails when the output is not present
// or is held by anything but that player's own route.
using HostListenTest = std::function<Task<>(HostEndpointOption option, std::optional<QString> forDeviceId)>;

} // namespace qavi
