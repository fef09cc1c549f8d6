#pragma once

#include "core/async/promise.h"
#include "core/async/serial_chain.h"
#include "core/async/task.h"
#include "core/async/clock.h"
#include "core/logging/app_logger.h"
#include "core/logging/log_record.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace qavi {

class ApiTransport;
class DevicePlayer;
class DeviceReportingRunner;
class DeviceRuntimeScope;
class DeviceSupport;
class DiagnosticsRequestController;
class DiagnosticsUploadController;
class GatewayClient;
class GatewayClientHealthFeed;
class HealthClock;
class HealthDiagnosticQueue;
class HealthDiagnosticsCoordinator;
class HealthDiagnosticsWiring;
class ProcessScope;
class ReportingService;
class TelemetryConsentController;
enum class SupportActionOutcome;

// The device's health diagnostics: its queue of finished runs, the coordinator that runs the
// probes (built in the background once the player's engine exists, built again when reporting
// restarts under a new identity), the send and request controllers of the screens, and the
// reactions to a withdrawn consent, an ended support session and unpairing, which also hold
// while the coordinator is still being built.
class DeviceHealth {
public:
    // All borrowed; each outlives this object.
    struct Inputs {
        ProcessScope &process;
        const DeviceRuntimeScope &runtime;
        // The device's transport: runs and log bundles go out under its token.
        ApiTransport &transport;
        // The catalogue that the probe picks a track from when the device has none at hand.
        ApiTransport &rpcTransport;
        GatewayClient &gateway;
        DevicePlayer &player;
        DeviceReportingRunner &reporting;
        DeviceSupport &support;
        TelemetryConsentController &consent;
        // Whose log lines a bundle carries.
        LogProvenance provenance;
        std::optional<OwnedHostBinding> ownedHost;
    };

    explicit DeviceHealth(Inputs inputs);
    DeviceHealth(const DeviceHealth &) = delete;
    DeviceHealth &operator=(const DeviceHealth &) = delete;
    ~DeviceHealth();

    // Loads the queue and starts building the coordinator.
    void start();

    HealthDiagnosticQueue &queue() const { return *m_queue; }
    // Null while being built, or when it could not be built.
    HealthDiagnosticsCoordinator *coordinator() const;
    // The started coordinator; fails with the reason when it could not be built.
    Task<HealthDiagnosticsCoordinator *> whenBuilt() const;

    DiagnosticsUploadController &upload() const { return *m_upload; }
    DiagnosticsRequestController &requests() const { return *m_requests; }

    // The service asked for a report: sent at once under the standing consent, else asked on screen.
    void handleRemoteRequest();
    // A temporary diagnostic run for a support session until its expiry; applied once the run
    // finished, unavailable when no run could be taken.
    Task<SupportActionOutcome> runForSupport(QString sessionId, UtcTime expiresAt);
    // Drops the queued runs of a support session whose lease ended.
    Task<> purgeSupportSession(QString sessionId);
    // Sign-out: the coordinator gives up the pairing (its queue and counters go), or, without a
    // coordinator, the queue is purged directly.
    Task<> discardForSignOut();

    // Disposes the coordinator and stops following consent, support and pairing. Called once,
    // before the player, support and reporting stop.
    Task<> shutdown();

private:
    struct Build;
    void queueRebuild();
    Task<> rebuild();
    Task<> build(std::shared_ptr<Build> build);
    void followConsentSupportAndPairing();
    QString deviceId() const;

    Inputs m_in;
    ScopedAppLogger m_logger;
    std::unique_ptr<HealthClock> m_clock;
    std::shared_ptr<HealthDiagnosticQueue> m_queue;
    // Completes once the queue has loaded (set by start()).
    Future<void> m_queueReady;
    std::unique_ptr<GatewayClientHealthFeed> m_gatewayFeed;
    // The current build and what it keeps alive (the reporting service its flush is hooked to).
    std::shared_ptr<Build> m_current;
    SerialChain m_builds;
    std::unique_ptr<DiagnosticsUploadController> m_upload;
    std::unique_ptr<DiagnosticsRequestController> m_requests;
    // The support lease last seen (session id, active), to tell which session ended.
    std::optional<std::pair<QString, bool>> m_lastLease;
    std::optional<QString> m_lastDeviceId;
    bool m_shutDown = false;
    // Scopes the signal connections: gone first, at shutdown or destruction.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qavi
