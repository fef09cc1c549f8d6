#pragma once

#include "core/async/task.h"
#include "core/logging/log_record.h"
#include "features/support/domain/support_session.h"

#include <QString>

#include <functional>

#include <memory>
#include <optional>

namespace qavi {

class DeviceControl;
class DevicePlayer;
class DeviceProgramme;
class DeviceSupport;
class GatewayClient;
class LiveLogSession;
class ProcessScope;
class SupportLocalActionRunner;
class TelemetryConsentController;
class TelemetryConsentReporter;

// The live side of a paired device in the device scope: the remote control (state publication, the
// gateway's commands, support's commands executed under the session's lease), the live log, the
// consent report to the service and the gate of every local playback action, which hands the
// player back to the venue first while a support session holds it. Built idle; start() opens the
// command stream.
class DeviceRemoteControl {
public:
    struct Inputs {
        ProcessScope &process;
        GatewayClient &gateway;
        DevicePlayer &player;
        TelemetryConsentController &consent;
        // Whose records a live log sends: the device's telemetry identity.
        LogProvenance provenance;
        std::optional<OwnedHostBinding> ownedHost;
        // The device's support sessions; both borrowed, both outlive this object.
        DeviceSupport &support;
        // The station and own schedule that the service's commands and a new stream reach.
        DeviceProgramme &programme;
        // Health diagnostics as the service's commands reach them; each may be empty (no
        // diagnostics on this device).
        struct Diagnostics {
            std::function<void()> request;
            // A temporary diagnostic run for the support session until its expiry.
            std::function<Task<SupportActionOutcome>(QString sessionId, UtcTime expiresAt)> forSupport;
            // Drops the temporary diagnostic runs of a support session whose lease ended.
            std::function<Task<>(QString sessionId)> purgeSupport;
        } diagnostics;
    };

    explicit DeviceRemoteControl(Inputs inputs);
    DeviceRemoteControl(const DeviceRemoteControl &) = delete;
    DeviceRemoteControl &operator=(const DeviceRemoteControl &) = delete;
    ~DeviceRemoteControl();

    void start();

    DeviceControl &control() const { return *m_control; }
    LiveLogSession &liveLog() const { return *m_liveLog; }
    TelemetryConsentReporter &consentReporter() const { return *m_consentReporter; }
    SupportLocalActionRunner &localActions() const { return *m_localActions; }

    // The device token was replaced by another one: the device control starts over on a new
    // gateway stream (the old one released first); playback, support sessions and everything else
    // of the device go on as they are.
    Task<> restartForNewToken();

    // Closes the command stream and the live log; with `unpairing`, support's access ends too.
    // Called once, before the player and the gateway go.
    Task<> shutdown(bool unpairing = false);

private:
    GatewayClient &m_gateway;
    std::unique_ptr<QObject> m_context;   // scopes signal connections to this object's lifetime
    std::unique_ptr<LiveLogSession> m_liveLog;
    std::unique_ptr<TelemetryConsentReporter> m_consentReporter;
    std::unique_ptr<DeviceControl> m_control;
    std::unique_ptr<SupportLocalActionRunner> m_localActions;
};

} // namespace qavi
