#pragma once

// The handles through which a device runtime starts and stops the services of its device. Each
// role is an interface, so the runtime's order of shutdown is tested on scripted handles; in the
// host build one object over the runtime's container serves the service roles, and the two
// transport ports stand for the device's own RPC and gateway transports.

#include "core/async/cancellation.h"
#include "core/async/task.h"

#include <QString>

#include <exception>
#include <memory>
#include <vector>

namespace qavi {

// The texts of the container-backed handles (their implementation lives with the container).
namespace DeviceRuntimeHandleTexts {
inline const QString notBound = QStringLiteral("Runtime provider handles are not bound");
inline const QString sourcesNotDrained = QStringLiteral("Device playback sources did not drain completely");
inline const QString rebindNotBound = QStringLiteral("Output rebind admission is not bound");
inline const QString rebindNotDrained = QStringLiteral("Device playback did not drain for output rebind");
} // namespace DeviceRuntimeHandleTexts

class DeviceRuntimeAdmissionOwner {
public:
    virtual ~DeviceRuntimeAdmissionOwner() = default;
    // Closes playback admission and starts (does not await) the drain of the now-playing
    // controller; only the first call acts.
    virtual void closeAdmissions() = 0;
    // Ends the playback session, which releases its playback slot.
    virtual Task<> releaseSlots() = 0;
};

class DeviceRuntimePlaybackOwner {
public:
    virtual ~DeviceRuntimePlaybackOwner() = default;
    // Pauses the player.
    virtual void requestStopAndMute() = 0;
    // Awaits the now-playing controller's drain; fails with sourcesNotDrained unless it reports a
    // verified release.
    virtual Task<> drainSources() = 0;
};

class DeviceRuntimeReportingOwner {
public:
    virtual ~DeviceRuntimeReportingOwner() = default;
    // Drains the device's reporting for shutdown. The runtime waits at most 3 seconds, then cancels
    // `abandoned` and goes on: the container is disposed while the drain may still run. A drain
    // therefore holds (shares ownership of) everything it uses, or ends at once, failing with
    // OperationCancelled, when `abandoned` is cancelled.
    virtual Task<> drain(CancellationToken abandoned) = 0;
    // Persists what the outboxes still have to send, for the next start.
    virtual Task<> persistRetryIntent() = 0;
};

class DeviceRuntimeProtectionOwner {
public:
    virtual ~DeviceRuntimeProtectionOwner() = default;
    // Releases every cache protection the device's sources hold.
    virtual Task<> releaseAll() = 0;
};

class DeviceRuntimeStreamOwner {
public:
    virtual ~DeviceRuntimeStreamOwner() = default;
    // Closes the device-control streams, then disposes the gateway client.
    virtual Task<> closeStreams() = 0;
};

// One of the device's own transports (RPC or gateway).
class DeviceRuntimeTransportPort {
public:
    virtual ~DeviceRuntimeTransportPort() = default;
    // Closes once; later calls do nothing.
    virtual Task<> close() = 0;
};

// Where a failed start is reported (the device's scoped logger in the host build).
class DeviceRuntimeFailureLog {
public:
    virtual ~DeviceRuntimeFailureLog() = default;
    // Records the error that failed the start; may throw.
    virtual void runtimeFailed(const std::exception_ptr &error) = 0;
};

// A service that runs while the runtime runs: started at start-up (all together), closed at disposal.
class DeviceRuntimeEagerService {
public:
    virtual ~DeviceRuntimeEagerService() = default;
    virtual Task<> start() = 0;
    virtual Task<> close() = 0;
};

// The runtime's handles, one per role. Shared: one object may serve several roles, and the
// container's implementation may hold them too.
struct DeviceRuntimeServiceHandles {
    std::shared_ptr<DeviceRuntimeAdmissionOwner> admissions;
    std::shared_ptr<DeviceRuntimePlaybackOwner> playback;
    std::shared_ptr<DeviceRuntimeReportingOwner> reporting;
    std::shared_ptr<DeviceRuntimeProtectionOwner> protection;
    std::shared_ptr<DeviceRuntimeStreamOwner> streams;
    std::shared_ptr<DeviceRuntimeTransportPort> rpcTransport;
    std::shared_ptr<DeviceRuntimeTransportPort> gatewayTransport;
    std::shared_ptr<DeviceRuntimeFailureLog> failureLog;
    std::vector<std::shared_ptr<DeviceRuntimeEagerService>> eagerServices;
};

// How the output rebind closes and reopens a running device's playback while it replaces the
// device's audio engine.
class DeviceRuntimeOutputRebindAdmission {
public:
    virtual ~DeviceRuntimeOutputRebindAdmission() = default;
    // Closes playback admission and awaits the now-playing controller's drain. Fails with
    // rebindNotBound without a container, rebindNotDrained unless the release was verified.
    virtual Task<> closeAndDrainForOutputRebind() = 0;
    // Reopens playback admission (and the engine's) unless the controller is gone. Throws
    // StateError(rebindNotBound) without a container.
    virtual void reopenAfterOutputRebind() = 0;
};

} // namespace qavi
