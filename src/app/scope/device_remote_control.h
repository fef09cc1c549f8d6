#pragma once

#include "core/async/task.h"
#include "core/logging/log_record.h"

#include <memory>
#include <optional>

namespace qavi {

class DeviceControl;
class GatewaySupportSessionGateway;
class DevicePlayer;
class GatewayClient;
class LiveLogSession;
class ProcessScope;
class SupportLocalActionRunner;
class TelemetryConsentController;
class TelemetryConsentReporter;

// The live side of a paired device in the device scope: the remote control (state publication and
// the gateway's commands), the live log, the consent report to the service and the gate of every
// local playback action. Built idle; start() opens the command stream.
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

    // Closes the command stream and the live log; with `unpairing`, support's access ends too.
    // Called once, before the player and the gateway go.
    Task<> shutdown(bool unpairing = false);

private:
    std::unique_ptr<QObject> m_context;   // scopes signal connections to this object's lifetime
    // Where the answers to support's commands go.
    std::unique_ptr<GatewaySupportSessionGateway> m_supportGateway;
    std::unique_ptr<LiveLogSession> m_liveLog;
    std::unique_ptr<TelemetryConsentReporter> m_consentReporter;
    std::unique_ptr<DeviceControl> m_control;
    std::unique_ptr<SupportLocalActionRunner> m_localActions;
};

} // namespace qavi
