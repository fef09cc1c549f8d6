#pragma once

#include "app/scope/device_scope_runtime_parts.h"
#include "core/async/task.h"
#include "features/playback_host/runtime/device_runtime_scope.h"

#include <QString>

#include <memory>
#include <optional>

namespace qavi {

class ApiTransport;
class AuthorizedApiTransport;
class BrowseState;
class ChannelsData;
class DeviceAudioDataClear;
class DeviceHealth;
class DevicePlaybackCare;
struct DevicePlaybackSessionSteps;
class DevicePlayer;
class DownloadsController;
class PlaybackIssueDisplayController;
class DeviceProgramme;
class DeviceRemoteControl;
class DeviceRuntimeTransport;
class DeviceSupport;
class OwnSchedule;
class StationPlaybackController;
class SupportPlaybackLifecycle;
class SupportSessionController;
class DeviceReportingRunner;
class GatewayClient;
class ProcessScope;
class SingleDeviceLoggingOverrides;
class TelemetryConsentController;
class TelemetryConsentSource;
namespace catalog {
class CatalogData;
}

// The composition root of one paired device: everything that lives per device token. Built when a
// device token appears and destroyed (members in reverse order) when it is cleared or replaced.
// Members are declared in dependency order; each member that has work in flight is stopped by
// shutdown(), which its owner awaits before destroying the scope.
class DeviceScope {
public:
    // The single player's scope: the process's token and transports, its own cache.
    DeviceScope(ProcessScope &process, DeviceRuntimeScope runtime, QString deviceToken);
    // The scope of one device runtime of the playback host (`runtime` made for the device): its
    // RPC and gateway transports are its own, sending the device's token, and the host's cache and
    // the device's media-session binding come with `parts`. Throws StateError for the single
    // player's runtime scope.
    DeviceScope(ProcessScope &process, DeviceRuntimeScope runtime, DeviceScopeRuntimeParts parts);
    DeviceScope(const DeviceScope &) = delete;
    DeviceScope &operator=(const DeviceScope &) = delete;
    ~DeviceScope();

    ProcessScope &process() const { return m_process; }
    const DeviceRuntimeScope &runtime() const { return m_runtime; }
    const ScopedAppLogger &logger() const { return m_runtime.logger(); }
    // The device token this scope serves; a new token builds a new scope.
    const QString &deviceToken() const { return m_deviceToken; }
    // The gateway transport of this device: its device token as "Device". The single player's
    // goes over the process's HTTP client and an "unauthenticated" answer clears the token if it is
    // still the current one; a runtime's has connections of its own and such an answer tells the
    // runtime that the device was revoked.
    ApiTransport &gatewayTransport() const { return *m_gatewayApi; }
    // The transport of channels, catalog, stations, schedules and loudness: the process's general
    // transport for the single player, the device's own (its token as "Device") in a runtime.
    ApiTransport &rpcTransport() const { return *m_rpc; }
    // A runtime's two transports, which its shutdown closes; null for the single player. Shared
    // with work that may outlive the scope (a reporting drain the runtime stopped waiting for).
    const std::shared_ptr<DeviceRuntimeTransport> &runtimeRpcTransport() const { return m_runtimeRpc; }
    const std::shared_ptr<DeviceRuntimeTransport> &runtimeGatewayTransport() const { return m_runtimeGateway; }
    // What the host handed a runtime's scope; null for the single player.
    const DeviceScopeRuntimeParts *runtimeParts() const { return m_parts ? &*m_parts : nullptr; }
    // Seen by work that may outlive the scope (a sign-out in progress, a step the screens started):
    // expired once the scope begins to end (its unpair release or its shutdown), so that such work
    // skips what it would reach instead of touching members that are stopping or gone.
    std::weak_ptr<const void> life() const { return m_life; }

    // The device's diagnostics consent, following the paired device.
    TelemetryConsentController &telemetryConsent() const { return *m_telemetryConsent; }
    // The same consent as reporting reads it.
    TelemetryConsentSource &telemetryConsentSource() const { return *m_consentSource; }
    // The device's one connection to the service. Built idle: it listens once the device's
    // remote control takes its commands.
    GatewayClient &gateway() const { return *m_gateway; }
    // Plays, downloads and client logs on their way to the service, over the gateway transport.
    DeviceReportingRunner &reporting() const { return *m_reporting; }
    // The channel catalogue and the music catalog over the process's general transport, and the
    // state that the browsing screens watch.
    ChannelsData &channels() const { return *m_channels; }
    catalog::CatalogData &catalog() const { return *m_catalog; }
    BrowseState &browse() const { return *m_browse; }
    // What the device plays: the now-playing controller over the engine, the cache, the downloads
    // and the prefetchers.
    DevicePlayer &player() const { return *m_player; }
    // What the device plays by itself: its station and its own weekly schedule (with the
    // evaluator and the schedule's audio pre-download).
    DeviceProgramme &programme() const { return *m_programme; }
    // The station controller: the station the device follows, its state and play/playForSupport.
    StationPlaybackController &stations() const;
    // The device's own weekly schedule (stored copy and the service's newer copies).
    OwnSchedule &ownSchedule() const;
    // Support sessions: the session controller, the playback lifecycle, the service's clock.
    DeviceSupport &support() const { return *m_support; }
    SupportSessionController &supportSessions() const;
    SupportPlaybackLifecycle &supportLifecycle() const;
    // Health diagnostics: the queue of runs, the coordinator (built in the background), the send
    // and request controllers of the screens.
    DeviceHealth &health() const { return *m_health; }
    // The live side: state publication, the service's commands, the live log, the consent report
    // and the gate of every local playback action.
    DeviceRemoteControl &remoteControl() const { return *m_remote; }
    // The playback health inputs, the issue banner's display, the downloads and the clear.
    DevicePlaybackCare &playbackCare() const { return *m_care; }
    // The downloads screen's controller over the device's download records.
    DownloadsController &downloads() const;
    // Clears every cached and downloaded track, content key and download record of the device.
    DeviceAudioDataClear &audioDataClear() const;
    // What the playback issue banner shows.
    PlaybackIssueDisplayController &playbackIssues() const;

    // The steps with which the process's unpair watcher tears this device's playback session down
    // when the device token goes away, and rebuilds it when a token comes back. The steps borrow
    // the scope; the watcher asks for them each time.
    DevicePlaybackSessionSteps playbackSessionSteps();

    // The device token went away (unpaired, revoked): the station is cleared, the playback options
    // reset, the player forgets its selection, resume point and saved queue, and the issue display
    // its evidence. Awaited before shutdown(), so that nothing of the pairing survives the scope;
    // never fails (a failed step is logged).
    Task<> releaseForUnpair();

    // The device token was replaced by another non-empty one (the same pairing): playback, the
    // station, the queue, support sessions and the rest go on; only the device control starts over
    // on a new gateway stream under the new token. Never fails.
    Task<> replaceToken(QString deviceToken);

    // Stops what the members have in flight, in reverse order of the members: the remote control
    // (no command reaches the player any more), support sessions, the station and the schedule,
    // then the player (its controller before its engine; a play in progress still reaches
    // reporting), then reporting drains its outboxes while the gateway is still up, then the
    // gateway releases its stream. With `unpairing` (the token is gone), a running support session
    // ends first and its playback snapshot is dropped. Called once.
    Task<> shutdown(bool unpairing = false);

private:
    void build();

    ProcessScope &m_process;
    DeviceRuntimeScope m_runtime;
    QString m_deviceToken;
    std::optional<DeviceScopeRuntimeParts> m_parts;
    std::shared_ptr<const int> m_life = std::make_shared<const int>(0);
    // The single player's gateway transport, or a runtime's two transports.
    std::unique_ptr<AuthorizedApiTransport> m_gatewayTransport;
    std::shared_ptr<DeviceRuntimeTransport> m_runtimeRpc;
    std::shared_ptr<DeviceRuntimeTransport> m_runtimeGateway;
    ApiTransport *m_rpc = nullptr;
    ApiTransport *m_gatewayApi = nullptr;
    // Whose records the device's telemetry carries, following the paired-device record; none in
    // a device runtime of the playback host, whose identity is fixed.
    std::unique_ptr<SingleDeviceLoggingOverrides> m_telemetryIdentity;
    std::unique_ptr<TelemetryConsentController> m_telemetryConsent;
    std::unique_ptr<TelemetryConsentSource> m_consentSource;
    std::unique_ptr<GatewayClient> m_gateway;
    std::unique_ptr<DeviceReportingRunner> m_reporting;
    std::unique_ptr<ChannelsData> m_channels;
    std::unique_ptr<catalog::CatalogData> m_catalog;
    std::unique_ptr<BrowseState> m_browse;
    std::unique_ptr<DevicePlayer> m_player;
    std::unique_ptr<DeviceProgramme> m_programme;
    std::unique_ptr<DeviceSupport> m_support;
    std::unique_ptr<DeviceHealth> m_health;
    std::unique_ptr<DeviceRemoteControl> m_remote;
    std::unique_ptr<DevicePlaybackCare> m_care;
};

} // namespace qavi
