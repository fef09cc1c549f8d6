#pragma once

// The immutable values the host screens read: one snapshot per publish, one row per player with
// its derived status, the surface of the host as a whole, the runtime views and the zone quotas.
// Plain values only (no widgets): the host coordinator builds them and the screens read them.

#include "features/playback_host/domain/host_records.h"

#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace qavi {

class AppLocalizations;
// The per-device scope that a running player's screens mount; owned by its device runtime.
class DeviceScope;

// ---- Surface of the host ----

enum class HostRecoveryReason { manifest, upgrade, provisioning, routing };

struct HostSurfaceUnconfigured {
    bool operator==(const HostSurfaceUnconfigured &) const = default;
};
struct HostSurfaceRunning {
    bool operator==(const HostSurfaceRunning &) const = default;
};
// A player the service already made for an unfinished setup, as it authorized it.
struct HostLeftoverPlayer {
    QString deviceId;
    QString name;
    // None when this computer no longer knows the zone's name.
    std::optional<QString> zoneName;
    // The service answered the recovery of the setup that it no longer has this player (removed
    // at the service): there is nothing left to remove or take over.
    bool removedAtService = false;
    bool operator==(const HostLeftoverPlayer &) const = default;
};
// Why the last recovery of an unfinished setup failed, when nothing in that failure shows the setup
// beyond finishing: a refusal the service did not back with its word that the player is gone (a
// bare 401, 403 or 404 from something in front of it, a Connect unauthenticated, permission denied
// or not found), the network, the setup's output missing, or anything else that may pass.
enum class HostRecoveryRetry { refused, unreachable, outputMissing, failed };
// "refused", "unreachable", "outputMissing", "failed"
QString hostRecoveryRetryName(HostRecoveryRetry retry);

// What an unfinished setup left on this computer once its recovery failed or could not start; the
// page offers to set it aside.
struct HostSetupLeftover {
    enum class Draft { none, readable, damaged };
    Draft draft = Draft::none;
    // Its provisioning record is stored (also one that cannot be read).
    bool record = false;
    // The player the record says the service made, if any.
    std::optional<HostLeftoverPlayer> registered;
    // Set when recovery may still finish the setup: why its last try failed. The page then offers
    // the recovery again first and the set-aside beside it. None: the setup cannot be finished (its
    // draft or record is gone or damaged, or the service no longer has its player), and the
    // set-aside is all that is left.
    std::optional<HostRecoveryRetry> retry = std::nullopt;
    bool operator==(const HostSetupLeftover &) const = default;
};
struct HostSurfaceRecoveryRequired {
    HostRecoveryReason reason;
    // Provisioning only: what the unfinished setup left once the page offers to set it aside (see
    // its retry); none while recovery may finish it and has not failed.
    std::optional<HostSetupLeftover> leftover = std::nullopt;
    bool operator==(const HostSurfaceRecoveryRequired &) const = default;
};
struct HostSurfaceUpgradeResuming {
    bool operator==(const HostSurfaceUpgradeResuming &) const = default;
};
using HostSurface =
    std::variant<HostSurfaceUnconfigured, HostSurfaceRunning, HostSurfaceRecoveryRequired, HostSurfaceUpgradeResuming>;

// ---- Runtime views ----

enum class DeviceStartupSkipReason {
    noBinding,
    routeMissing,
    outputAbsent,
    generationMismatch,
    pendingRemoval,
    notSelectedInSingleMode,
    startupIncomplete,
};
// Whether the cure for the skip is an output change.
bool concernsOutput(DeviceStartupSkipReason reason);

struct DeviceRuntimeRevokedView {
    bool operator==(const DeviceRuntimeRevokedView &) const = default;
};
struct DeviceRuntimeStoppedView {
    bool operator==(const DeviceRuntimeStoppedView &) const = default;
};
struct DeviceRuntimeStoppingView {
    bool operator==(const DeviceRuntimeStoppingView &) const = default;
};
// The start failed; the screens read nothing more (the cause goes to the log).
struct DeviceRuntimeFailedView {
    bool operator==(const DeviceRuntimeFailedView &) const = default;
};
// Not started; no reason when the runtime is idle without a recorded one, or ready but not watched.
struct DeviceRuntimeNotStartedView {
    std::optional<DeviceStartupSkipReason> reason;
    bool operator==(const DeviceRuntimeNotStartedView &) const = default;
};
struct DeviceRuntimeStartingView {
    bool operator==(const DeviceRuntimeStartingView &) const = default;
};
// Running: the device screens reach that player's services through its scope.
struct DeviceRuntimeRunningView {
    DeviceScope *container = nullptr;
    bool operator==(const DeviceRuntimeRunningView &) const = default;
};
using DeviceRuntimeView =
    std::variant<DeviceRuntimeRevokedView, DeviceRuntimeStoppedView, DeviceRuntimeStoppingView, DeviceRuntimeFailedView,
                 DeviceRuntimeNotStartedView, DeviceRuntimeStartingView, DeviceRuntimeRunningView>;

// ---- One player ----

enum class HostDeviceOutput { unbound, missing, returned, present };

enum class HostDeviceStatus { ready, playing, outputMissing, outputReturned, pendingOutput, revoked, revokePending, faulted };

enum class HostDeviceRemovalState { removed, pendingNetwork };

struct HostDeviceRemovalResult {
    HostDeviceRemovalState state;
    bool operator==(const HostDeviceRemovalResult &) const = default;
};

struct HostDeviceView {
    QString deviceId;
    QString deviceName;
    QString branchName;
    QString zoneName;
    std::optional<QString> outputLabel;
    DeviceRuntimeView runtime;
    HostDeviceOutput output = HostDeviceOutput::unbound;
    std::optional<QString> nowPlayingTitle;
    int volumePercent = 100;
    bool pendingRemoval = false;
    bool playing = false;
    bool outputRetryFailed = false;

    // Derived on every read, never stored, so every screen agrees for one snapshot.
    HostDeviceStatus status() const;
    bool hasProblem() const;
    bool canTogglePlayback() const;

    bool operator==(const HostDeviceView &) const = default;
};

struct HostZoneQuota {
    QString zoneName;
    QString branchName;
    int registered = 0;
    int allowed = 0;
    bool operator==(const HostZoneQuota &) const = default;
};

// ---- The snapshot ----

class HostPresentationSnapshot {
public:
    HostPresentationSnapshot(HostSurface surface, QString computerName, std::optional<QString> customerName,
                             std::optional<UsageMode> usageMode, QList<HostDeviceView> devices,
                             QList<HostZoneQuota> zoneQuotas = {}, bool zoneQuotasStale = false,
                             std::optional<QString> selectedDeviceId = std::nullopt);

    const HostSurface &surface() const { return m_surface; }
    const QString &computerName() const { return m_computerName; }
    const std::optional<QString> &customerName() const { return m_customerName; }
    // The app's own version, not passed in.
    const QString &appVersion() const { return m_appVersion; }
    const std::optional<UsageMode> &usageMode() const { return m_usageMode; }
    // Roster order. Read-only: the snapshot hands out const references to its own copy.
    const QList<HostDeviceView> &devices() const { return m_devices; }
    const QList<HostZoneQuota> &zoneQuotas() const { return m_zoneQuotas; }
    bool zoneQuotasStale() const { return m_zoneQuotasStale; }
    const std::optional<QString> &selectedDeviceId() const { return m_selectedDeviceId; }

    // The first row with this id, or none.
    const HostDeviceView *device(QStringView deviceId) const;
    int problemCount() const;
    int playingCount() const;

private:
    HostSurface m_surface;
    QString m_computerName;
    std::optional<QString> m_customerName;
    QString m_appVersion;
    std::optional<UsageMode> m_usageMode;
    QList<HostDeviceView> m_devices;
    QList<HostZoneQuota> m_zoneQuotas;
    bool m_zoneQuotasStale;
    std::optional<QString> m_selectedDeviceId;
};

// ---- Texts ----

// The status as the host screens name it.
QString hostDeviceStatusLabel(const AppLocalizations &l10n, HostDeviceStatus status);
// Why the transport control of a player in this status is disabled.
QString hostDeviceDisabledReason(const AppLocalizations &l10n, HostDeviceStatus status);

} // namespace qavi
