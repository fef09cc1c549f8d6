#include "app/scope/device_remote_control.h"

#include "app/scope/device_player.h"
#include "app/scope/process_scope.h"
#include "core/async/spawn.h"
#include "core/logging/app_logger.h"
#include "core/network/connectivity_restored_epoch.h"
#include "features/device_control/data/device_control.h"
#include "features/device_control/data/live_log_session.h"
#include "features/device_control/data/telemetry_consent_reporter.h"
#include "features/device_control/domain/support_local_action_runner.h"
#include "features/gateway/data/gateway_client.h"
#include "features/player/data/audio/playback_engine.h"
#include "features/player/data/downloads/prefetch_runway_coordinator.h"
#include "features/player/data/downloads/queue_prefetch_coordinator.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/volume/volume_controller.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/support/data/gateway_support_session_gateway.h"

namespace qavi {

namespace v1 = music::v1;

DeviceRemoteControl::DeviceRemoteControl(Inputs in) : m_context(std::make_unique<QObject>())
{
    GatewayClient &gateway = in.gateway;
    TelemetryConsentController &consent = in.consent;

    LiveLogSession::Ports liveLogPorts;
    liveLogPorts.publish = [&gateway](std::vector<v1::LogLine> lines, int dropped) {
        return gateway.publishLogs(std::move(lines), dropped);
    };
    liveLogPorts.standingConsent = [&consent] { return consent.autoShip(); };
    // No support session can lease live logs on this device yet.
    liveLogPorts.temporaryPermitted = [](const QString &) { return false; };
    liveLogPorts.logger = [] { return AppLogger::installed(); };
    m_liveLog = std::make_unique<LiveLogSession>(in.provenance, in.ownedHost, std::move(liveLogPorts),
                                                 in.process.scheduler());

    TelemetryConsentReporter::Ports reporterPorts;
    reporterPorts.send = [&gateway](qint64 revision, TelemetryConsent value) {
        return gateway.reportTelemetryConsent(revision, telemetryConsentReportsGranted(value)
                                                            ? v1::DEVICE_TELEMETRY_CONSENT_STATE_GRANTED
                                                            : v1::DEVICE_TELEMETRY_CONSENT_STATE_DENIED);
    };
    reporterPorts.consent = [&consent] { return consent.state(); };
    // The device scope exists only while a device token does.
    reporterPorts.sendGate = [] { return true; };
    reporterPorts.withdraw = [live = m_liveLog.get()] { live->stop(); };
    m_consentReporter = std::make_unique<TelemetryConsentReporter>(std::move(reporterPorts));
    QObject::connect(&consent.consent(), &ValueNotifierBase::changed, m_context.get(), [this] {
        m_liveLog->onStandingConsentChanged();
        spawn(m_consentReporter->reportCurrent(), QStringLiteral("gateway.consent"));
    });

    DevicePlayer &player = in.player;
    ProcessScope &process = in.process;
    DeviceControl::Dependencies deps;
    deps.clock = &process.clock();
    deps.scheduler = &process.scheduler();
    deps.clientInstanceId = gateway.clientInstanceId();
    deps.listen = [&gateway](DeviceControl::CommandListener onCommand, DeviceControl::ConnectedCallback connected) {
        gateway.listen(std::move(onCommand), std::move(connected));
    };
    // The stream stays open until the scope's reporting has drained; the scope releases it last.
    // Commands that still arrive meanwhile find the control closed.
    deps.stopListening = []() -> Task<> { co_return; };
    deps.publishState = [&gateway](v1::DeviceState state) {
        spawn(gateway.publishState(std::move(state)), QStringLiteral("gateway.control"));
    };
    deps.player = &player.nowPlaying();
    deps.engineVolume = [&player]() -> std::optional<double> {
        if (PlaybackEngine *engine = player.audioEngine())
            return engine->volume();
        return std::nullopt;
    };
    m_supportGateway = std::make_unique<GatewaySupportSessionGateway>(gateway);
    deps.supportGateway = m_supportGateway.get();
    deps.liveLog = m_liveLog.get();
    deps.consentReporter = m_consentReporter.get();
    deps.direct.applyLiveLog = [live = m_liveLog.get()](qint64 seconds) { live->apply(seconds); };
    deps.onStreamEstablished = {
        [&player] {
            if (const auto &prefetch = player.queuePrefetch())
                prefetch->onConnectivityRestored();
            if (const auto &runway = player.prefetchRunway())
                runway->onConnectivityRestored();
        },
        [&process] { process.connectivityRestoredEpoch().signalRestored(); },
    };
    m_control = std::make_unique<DeviceControl>(std::move(deps), process.logger().scoped(in.provenance));
    QObject::connect(&player.volume(), &ValueNotifierBase::changed, m_context.get(),
                     [control = m_control.get()] { control->notifyVolumeChanged(); });

    // Without support sessions on this device nothing ever holds the player: actions run at once.
    m_localActions = std::make_unique<SupportLocalActionRunner>(SupportLocalActionRunner::passThrough());
}

DeviceRemoteControl::~DeviceRemoteControl() = default;

void DeviceRemoteControl::start()
{
    m_control->start();
    spawn(m_consentReporter->reportCurrent(), QStringLiteral("gateway.consent"));
}

Task<> DeviceRemoteControl::shutdown(bool unpairing)
{
    m_context.reset();
    auto closing = m_control->closeRuntimeStreams(unpairing);
    co_await std::move(closing);
    m_liveLog->stop();
    auto reporting = m_consentReporter->shutdown();
    co_await std::move(reporting);
}

} // namespace qavi
