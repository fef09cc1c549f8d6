#pragma once

// What one setup flow of the playback host shows: which flow it is, the step, what was chosen so
// far and the problem in the banner. One immutable value per change; the setup controller replaces
// it and the setup screen renders it.

#include "features/playback_host/presentation/models/host_setup_models.h"
#include "features/playback_host/presentation/models/host_view_models.h"

#include <QList>
#include <QString>

#include <optional>

namespace qavi {

enum class HostSetupPurpose {
    initial,   // first setup of this computer, or continuing a setup after start-up
    addDevice, // one more player on a configured host
    changeMode // one player or several
};

enum class HostSetupStep { welcome, authorize, pairing, location, mode, output, review, recovery, complete };

// The problems a setup flow shows. The first eight have the names of the port's failure kinds.
enum class HostSetupIssue {
    authenticationDenied,
    networkUnavailable,
    rateLimited,
    quotaExceeded,
    outputUnavailable,
    recoveryRequired,
    customerMismatch,
    unsupported,
    pairingExpired,
    selectUsageMode,
    selectLocation,
    enterDeviceName,
    singleRequiresOneDevice,
    unknown,
};

// Where the setup screen goes after a cancel.
enum class HostSetupCancelExit { stay, leaveSetup };

// "welcome", "authorize", …; "initial", "addDevice", …; "pairingExpired", … (logs and tests).
QString hostSetupStepName(HostSetupStep step);
QString hostSetupPurposeName(HostSetupPurpose purpose);
QString hostSetupIssueName(HostSetupIssue issue);

// The issue of the same name as a port failure's kind.
HostSetupIssue hostSetupIssueOf(HostPresentationFailureKind kind);

struct HostSetupState {
    HostSurface surface = HostSurfaceUnconfigured{};
    HostSetupPurpose purpose = HostSetupPurpose::initial;
    HostSetupStep step = HostSetupStep::welcome;
    // The host's mode when the flow opened; never changes.
    std::optional<UsageMode> existingUsageMode;
    // The mode this flow sets up or applies.
    std::optional<UsageMode> selectedUsageMode;
    // Players in the snapshot when the flow opened; never changes.
    int existingDeviceCount = 0;
    // A guarded transaction is running.
    bool busy = false;
    bool testingOutput = false;
    std::optional<HostAuthorization> authorization;
    std::optional<HostPairingChallenge> pairingChallenge;
    std::optional<QString> selectedLocationId;
    QString deviceName;
    // The outputs of the output step, as listed.
    QList<HostAudioEndpoint> endpoints;
    bool pairingOnsiteConfirmed = false;
    // Selection token of the chosen output.
    std::optional<QString> selectedEndpointId;
    bool listenTestPassed = false;
    bool listenTestAcknowledged = false;
    // The player this flow committed or recovered.
    std::optional<HostSetupCompletion> completion;
    std::optional<HostSetupIssue> issue;
    // The automatic upgrade gave up after its last attempt.
    bool legacyUpgradeStalled = false;
    // A recovery that needs no output step finished; the screen leaves the flow on it.
    bool upgradeFinished = false;
    // The recovery step was reached because the host refused this flow's player for an unfinished
    // setup, which must be recovered first.
    bool heldUp = false;

    // The chosen location option of the authorization, or none.
    std::optional<HostLocationOption> selectedLocation() const;
    // The first listed output with the selected token, or none.
    std::optional<HostAudioEndpoint> selectedEndpoint() const;

    bool operator==(const HostSetupState &) const = default;
};

} // namespace qavi
