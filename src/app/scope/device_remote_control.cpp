/*
 * Wires a paired device's live log, consent reporter and remote control to its gateway, player,
 * station, schedule and support sessions, then opens and closes them. The constructor fills
 * structs of callbacks and hands them to objects it owns; the callbacks hold references and raw
 * pointers, so the borrowed parts must outlive this object. Gateway commands run through the
 * control into station, schedule, live log or diagnostics. Changes of volume, station, queue or
 * consent come the other way through signals scoped to one context object, which shutdown()
 * destroys before it closes anything else.
 */
#include "app/scope/device_remote_control.h"

#include "app/scope/device_player.h"
#include "app/scope/device_programme.h"
#include "app/scope/device_support.h"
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
#include "features/schedule/data/own_schedule.h"
#include "features/station/data/station_playback_controller.h"
#include "features/support/data/gateway_support_session_gateway.h"
#include "features/support/domain/support_playback_lifecycle.h"
#include "features/support/domain/support_session_controller.h"

namespace qavi {

namespace v1 = music::v1;

// The build order is fixed by raw pointers: the reporter's withdraw hook and the control both take
// the live log, the control also takes the reporter, and the signal connections and the local
// action runner capture the control.
DeviceRemoteControl::DeviceRemoteControl(Inputs in) : m_context(std::make_unique<QObject>())
{
    // The callbacks below capture these aliases by reference. That binds them to the gateway and
    // the consent controller themselves, not to the local names, so they stay valid after the
    // constructor returns.
    GatewayClient &gateway = in.gateway;
    TelemetryConsentController &consent = in.consent;

    LiveLogSession::Ports liveLogPorts;
    liveLogPorts.publish = [&gateway](std::vector<v1::LogLine> lines, int dropped) {
        return gateway.publishLogs(std::move(lines), dropped);
    };
    // A function instead of a stored value, so each question is answered from the consent as it
    // stands at that moment.
    liveLogPorts.standingConsent = [&consent] { return consent.autoShip(); };
    // A support session's live log runs while its lease permits live logs to this process, by the
    // service's clock.
    DeviceSupport &support = in.support;
    // Asked about session B while the lease belongs to session A, this returns false before the
    // scope is looked at. The server time is read on every call, so a yes does not hold for later
    // calls.
    liveLogPorts.temporaryPermitted = [&support](const QString &sessionId) {
        const auto &lease = support.sessions().state().lease;
        return lease && lease->session.id == sessionId &&
            lease->permits(SupportSessionScope::liveLogs, support.clientInstanceId(),
                           support.serverClock().serverNow());
    };
    // The records of this process, where the device scope logs.
    liveLogPorts.logger = [&process = in.process] { return &process.logger(); };
    // The provenance is copied, not moved, because the control's logger is scoped with it again
    // further down.
    m_liveLog = std::make_unique<LiveLogSession>(in.provenance, in.ownedHost, std::move(liveLogPorts),
                                                 in.process.scheduler());

    TelemetryConsentReporter::Ports reporterPorts;
    // The report knows two states: a consent value that the predicate does not count as granted
    // goes out as denied, with its revision unchanged.
    reporterPorts.send = [&gateway](qint64 revision, TelemetryConsent value) {
        return gateway.reportTelemetryConsent(revision, telemetryConsentReportsGranted(value)
                                                            ? v1::DEVICE_TELEMETRY_CONSENT_STATE_GRANTED
                                                            : v1::DEVICE_TELEMETRY_CONSENT_STATE_DENIED);
    };
    reporterPorts.consent = [&consent] { return consent.state(); };
    // The device scope exists only while a device token does.
    reporterPorts.sendGate = [] { return true; };
    // The raw pointer holds because m_liveLog is declared before m_consentReporter, so the
    // reporter is destroyed first.
    reporterPorts.withdraw = [live = m_liveLog.get()] { live->stop(); };
    m_consentReporter = std::make_unique<TelemetryConsentReporter>(std::move(reporterPorts));
    // The live log hears of a change before the report is spawned, so it does not wait for the
    // gateway's answer.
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
    // Spawned, not awaited: the control's call returns without the result of the publication.
    deps.publishState = [&gateway](v1::DeviceState state) {
        spawn(gateway.publishState(std::move(state)), QStringLiteral("gateway.control"));
    };
    deps.player = &player.nowPlaying();
    // A missing engine gives nullopt, which differs from an engine turned down to 0.0. The engine
    // is looked up on each call, so no pointer to it is kept.
    deps.engineVolume = [&player]() -> std::optional<double> {
        if (PlaybackEngine *engine = player.audioEngine())
            return engine->volume();
        return std::nullopt;
    };
    deps.support = &support.sessions();
    deps.lifecycle = &support.lifecycle();
    deps.serverClock = &support.serverClock();
    deps.supportGateway = &support.gateway();
    deps.liveLog = m_liveLog.get();
    deps.consentReporter = m_consentReporter.get();

    DeviceProgramme &programme = in.programme;
    StationPlaybackController &stations = programme.stations();
    // No followed station gives nullopt. A station that is held but has no current block is still
    // reported, with an empty blockId; one that has a stop reason is reported with stopped set to
    // true.
    deps.station = [&stations]() -> std::optional<DeviceStateStation> {
        const StationPlaybackState &state = stations.state().value();
        if (!state.stationId)
            return std::nullopt;
        DeviceStateStation station;
        station.stationId = *state.stationId;
        station.version = state.stationVersion;
        station.blockId = state.blockId.value_or(QString());
        station.localDate = state.chainLocalDate.value_or(QString());
        station.stopped = state.stopReason.has_value();
        return station;
    };
    // Support gets the controller's result translated into its own outcome type, whereas the
    // direct command below returns the controller's task as it is.
    deps.playStationForSupport = [&stations](QString stationId) -> Task<SupportActionOutcome> {
        auto playing = stations.playForSupport(std::move(stationId));
        co_return supportActionOutcomeOf(co_await std::move(playing));
    };
    // An empty function is passed on empty, so the control can tell that the device has no
    // diagnostics.
    deps.supportDiagnostics = in.diagnostics.forSupport;
    deps.purgeSupportDiagnostics = in.diagnostics.purgeSupport;
    deps.direct.applyLiveLog = [live = m_liveLog.get()](qint64 seconds) { live->apply(seconds); };
    deps.direct.requestDiagnostics = in.diagnostics.request;
    OwnSchedule &schedule = programme.ownSchedule();
    deps.direct.refreshSchedule = [&schedule] { spawn(schedule.refresh(), QStringLiteral("schedule.own")); };
    deps.direct.playStation = [&stations](QString stationId) { return stations.play(std::move(stationId)); };
    deps.direct.stationUpdated = [&stations](QString stationId, qint64 version) {
        stations.onStationUpdated(stationId, version);
    };
    // In this order after the consent report; the player's own hook runs last.
    deps.onStreamEstablished = {
        [&schedule] { spawn(schedule.refresh(), QStringLiteral("schedule.own")); },
        [&stations] { stations.reconcileOnReconnect(); },
        [&player] {
            // Both coordinators are looked up on every new stream, and one that is null at that
            // moment is skipped without holding back the other.
            if (const auto &prefetch = player.queuePrefetch())
                prefetch->onConnectivityRestored();
            if (const auto &runway = player.prefetchRunway())
                runway->onConnectivityRestored();
        },
        [&process] { process.connectivityRestoredEpoch().signalRestored(); },
        // The station controller passes the notice on to its prefetch only while admission is
        // open and a station is held.
        [&stations] { stations.onConnectivityRestored(); },
    };
    m_control = std::make_unique<DeviceControl>(std::move(deps), process.logger().scoped(in.provenance));
    // The context object is the receiver of these connections, so destroying it cuts them all
    // before the captured control goes away.
    QObject::connect(&player.volume(), &ValueNotifierBase::changed, m_context.get(),
                     [control = m_control.get()] { control->notifyVolumeChanged(); });
    QObject::connect(&stations.state(), &ValueNotifierBase::changed, m_context.get(),
                     [control = m_control.get()] { control->notifyStateChanged(); });
    // The controller has no notifier of its play mode: a shuffle change re-publishes the queue.
    QObject::connect(&player.nowPlaying().queueView(), &ValueNotifierBase::changed, m_context.get(),
                     [control = m_control.get()] { control->notifyStateChanged(); });

    // While a support session holds the player, the venue's first local action hands it back.
    m_localActions = std::make_unique<SupportLocalActionRunner>(
        [&support] { return support.holdsPlayer(); },
        [control = m_control.get()] { return control->prepareLocalOverride(); });
}

// Defaulted here because unique_ptr needs the complete types, which the header only forward
// declares. Members go in reverse order: the control before the reporter and live log it points
// to.
DeviceRemoteControl::~DeviceRemoteControl() = default;

// The consent connection fires on changes only, so the value already in force has to be reported
// here once.
void DeviceRemoteControl::start()
{
    m_control->start();
    spawn(m_consentReporter->reportCurrent(), QStringLiteral("gateway.consent"));
}

Task<> DeviceRemoteControl::shutdown(bool unpairing)
{
    // With the context gone, no volume, station, queue or consent change can call into the parts
    // that close below.
    m_context.reset();
    auto closing = m_control->closeRuntimeStreams(unpairing);
    co_await std::move(closing);
    // Stopped after the control has closed its streams, since until then a command could still
    // apply a live log.
    m_liveLog->stop();
    auto reporting = m_consentReporter->shutdown();
    co_await std::move(reporting);
}

} // namespace qavi
