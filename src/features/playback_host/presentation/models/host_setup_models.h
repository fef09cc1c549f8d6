#pragma once

// The values that cross the host presentation port during setup and output management, and the
// one failure every port operation reports.

#include "features/playback_host/domain/host_records.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

namespace qavi {

class AppLocalizations;

// One branch and zone where an authorization may register a player.
struct HostLocationOption {
    QString locationId; // the zone id, whichever way the option was built
    QString branchId;
    QString branchName;
    QString zoneId;
    QString zoneName;
    std::int64_t registeredCount = 0; // players already registered in the zone
    std::int64_t allowedCount = 0;    // players the customer's plan allows in the zone
    std::optional<QString> suggestedDeviceName;

    bool operator==(const HostLocationOption &) const = default;
};

// What one account sign-in ("account-<µs>") or one dashboard approval of a pairing code
// ("pairing-<µs>") allows.
struct HostAuthorization {
    QString authorizationId;
    QString customerName;
    QList<HostLocationOption> locations;
    std::optional<QString> fixedLocationId;
    std::optional<QString> fixedDeviceName;

    // The first option with this location id, or none.
    std::optional<HostLocationOption> location(QStringView locationId) const;

    bool operator==(const HostAuthorization &) const = default;
};

// The listing marks every output present.
enum class HostEndpointPresence { present };

// One render output as the listing shows it. The selection token ("output-selection-<n>") is valid
// only for the listing that produced it.
struct HostAudioEndpoint {
    QString selectionToken;
    QString label;
    QString detail;
    HostEndpointPresence presence = HostEndpointPresence::present;
    bool isSystemDefault = false;
    std::optional<QString> ownerDeviceId;
    std::optional<QString> ownerDeviceName;

    // Free, or bound to this very player. Without a device id (a new player) only free outputs are.
    bool availableTo(const std::optional<QString> &deviceId) const;

    bool operator==(const HostAudioEndpoint &) const = default;
};

struct HostSetupCommitRequest {
    QString authorizationId;
    std::optional<QString> pairingChallengeId; // none for an account sign-in
    UsageMode usageMode = UsageMode::single;
    HostLocationOption location;
    QString deviceName;
    QString selectionToken;
    bool listenTestAcknowledged = false;

    bool operator==(const HostSetupCommitRequest &) const = default;
};

struct HostSetupCompletion {
    QString deviceId;
    QString deviceName;
    QString zoneName;
    bool operator==(const HostSetupCompletion &) const = default;
};

struct HostPairingChallenge {
    QString challengeId;
    QString code;
    bool operator==(const HostPairingChallenge &) const = default;
};

struct HostPairingApproval {
    HostAuthorization authorization;
    std::optional<QString> fixedLocationId;
    std::optional<QString> fixedDeviceName;
    bool operator==(const HostPairingApproval &) const = default;
};

enum class HostPairingPollState { waiting, approved, expired };

struct HostPairingPollResult {
    HostPairingPollState state = HostPairingPollState::waiting;
    std::optional<HostPairingApproval> approval; // present when approved
    bool operator==(const HostPairingPollResult &) const = default;
};

enum class HostPresentationFailureKind {
    authenticationDenied,
    networkUnavailable,
    rateLimited,
    quotaExceeded,
    outputUnavailable,
    recoveryRequired,
    customerMismatch,
    unsupported,
    unknown,
};

// "authenticationDenied", "networkUnavailable", …
QString hostPresentationFailureKindName(HostPresentationFailureKind kind);

// What the user is told for a failure of this kind (the setup banner's text); never the cause.
QString hostPresentationFailureText(const AppLocalizations &l10n, HostPresentationFailureKind kind);

// The error every port operation fails with. The cause is kept for the log only; its text is
// "HostPresentationFailure(<kind name>)" so that no cause's detail reaches a screen through it.
class HostPresentationFailure : public std::runtime_error {
public:
    explicit HostPresentationFailure(HostPresentationFailureKind kind, std::exception_ptr cause = nullptr);

    HostPresentationFailureKind kind() const { return m_kind; }
    const std::exception_ptr &cause() const { return m_cause; }

private:
    HostPresentationFailureKind m_kind;
    std::exception_ptr m_cause;
};

} // namespace qavi
