/*
 * Builds all the parts of one device, starts them and takes them down in order. Both constructors
 * choose the transports and then call build(), which takes the single-device path when the runtime
 * scope has no storage namespace. Parts are created in dependency order, since later ones hold
 * references to earlier ones; apart from reporting, they are started only once all exist.
 * shutdown() works from the remote control down to the gateway, one part at a time, while
 * releaseForUnpair() only resets what the unpaired device was playing.
 */
#include "app/scope/device_scope.h"

#include "app/scope/device_health.h"
#include "app/scope/device_playback_care.h"
#include "app/scope/device_player.h"
#include "app/scope/device_programme.h"
#include "app/scope/device_support.h"
#include "app/scope/device_remote_control.h"
#include "app/scope/device_reporting_runner.h"
#include "app/scope/process_scope.h"
#include "app/scope/telemetry_consent_adapter.h"
#include "core/network/authorized_api_transport.h"
#include "core/network/device_runtime_transport.h"
#include "core/network/timed_network_access.h"
#include "core/storage/paired_device_store.h"
#include "core/utils/argument_error.h"
#include "features/catalog/data/catalog_data.h"
#include "features/device_control/data/device_control.h"
#include "features/channels/data/browse_state.h"
#include "features/channels/data/channels_data.h"
#include "features/gateway/data/gateway_client.h"
#include "features/player/data/health/playback_issue_display_controller.h"
#include "features/player/data/session/now_playing_controller.h"
#include "features/player/data/session/playback_pairing_hooks.h"
#include "features/station/data/station_playback_controller.h"
#include "features/reporting/data/single_device_logging.h"
#include "features/settings/data/settings_repository.h"
#include "features/settings/domain/telemetry_consent_controller.h"
#include "features/support/domain/support_playback_lifecycle.h"
#include "features/support/domain/support_session_controller.h"

namespace qavi {

namespace {

// Whose records the device's telemetry carries: the paired device of a single-device process
// (as the overrides follow it), else the device runtime's own identity.
DeviceReportingRunner::Identity telemetryIdentityOf(const SingleDeviceLoggingOverrides *overrides,
                                                    const DeviceRuntimeScope &runtime)
{
    // The overrides are read at the time of the call, so calling again after a change gives the
    // new identity. Without overrides there is no owned host.
    if (overrides)
        return {overrides->deviceProvenance(), overrides->ownedHost()};
    return {runtime.logger().provenance(), std::nullopt};
}

} // namespace

// Here the general transport is borrowed from the process and only the gateway transport is owned.
// That one is given the process's token controller; the token argument itself is just stored.
DeviceScope::DeviceScope(ProcessScope &process, DeviceRuntimeScope runtime, QString deviceToken)
    : m_process(process), m_runtime(std::move(runtime)), m_deviceToken(std::move(deviceToken)),
      m_gatewayTransport(createDeviceGatewayTransport(process.apiBaseUrl(), process.connectHttpClient(),
                                                      process.deviceTokenController()))
{
    // Both pointers must be set before build(), which dereferences them for nearly every part.
    m_rpc = &process.connectTransport();
    m_gatewayApi = m_gatewayTransport.get();
    build();
}

// The token is copied out of `parts` before `parts` is moved. Members initialise in declaration
// order, so m_deviceToken has to stay declared ahead of m_parts.
DeviceScope::DeviceScope(ProcessScope &process, DeviceRuntimeScope runtime, DeviceScopeRuntimeParts parts)
    : m_process(process), m_runtime(std::move(runtime)), m_deviceToken(parts.deviceToken), m_parts(std::move(parts))
{
    // Without a namespace build() would take this for the single device and follow the process's
    // pairing record.
    if (!m_runtime.storageNamespace())
        throw StateError(QStringLiteral("A device runtime's scope needs the device's runtime scope"));
    // Both transports send only the device's own token; a rejection of it is the device's
    // revocation, told to the runtime (the process's token and pairing stay as they are).
    const QString token = m_deviceToken;
    // The callbacks hold copies of the token and of the revocation hook instead of `this`, so the
    // transports can call them without reaching into the scope.
    const auto source = [token]() -> std::optional<Credential> {
        return Credential{QStringLiteral("Device"), token};
    };
    std::function<void()> revoked = m_parts->onRevoked;
    // Only a refusal of exactly this credential counts: the same token under another scheme, or
    // another token under "Device", is ignored. An empty hook is allowed.
    const auto rejected = [token, revoked](const Credential &sent) {
        if (sent.scheme == QLatin1String("Device") && sent.token == token && revoked)
            revoked();
    };
    // The two transports share both callbacks, so either can report the revocation, and nothing
    // here limits the hook to one call.
    m_runtimeRpc = std::make_shared<DeviceRuntimeTransport>(process.apiBaseUrl(), process.scheduler(), source, rejected);
    m_runtimeGateway =
        std::make_shared<DeviceRuntimeTransport>(process.apiBaseUrl(), process.scheduler(), source, rejected);
    m_rpc = m_runtimeRpc.get();
    m_gatewayApi = m_runtimeGateway.get();
    build();
}

void DeviceScope::build()
{
    ProcessScope &process = m_process;
    // This flag decides who owns the identity: the process's pairing record, which can change
    // while the scope lives, or the runtime, whose identity is fixed.
    const bool singleDevice = !m_runtime.storageNamespace();
    if (singleDevice)
        m_telemetryIdentity =
            std::make_unique<SingleDeviceLoggingOverrides>(process.pairedDevices(), process.seedPairedDevice());
    // A snapshot for the parts built below. Later pairing changes reach the consent controller
    // through followPairedDevice() and reporting through the connection further down.
    const auto identity = telemetryIdentityOf(m_telemetryIdentity.get(), m_runtime);

    m_telemetryConsent = std::make_unique<TelemetryConsentController>(
        SettingsRepositoryImpl::instance(), &process.preferences(), identity.provenance);
    if (singleDevice)
        followPairedDevice(*m_telemetryConsent, process.pairedDevices());
    // Must exist before the reporting runner, which keeps a reference to it.
    m_consentSource = std::make_unique<ControllerTelemetryConsentSource>(*m_telemetryConsent);

    GatewayClientOptions gatewayOptions;
    gatewayOptions.clock = &process.clock();
    gatewayOptions.scheduler = &process.scheduler();
    m_gateway = std::make_unique<GatewayClient>(*m_gatewayApi, m_runtime.logger(), std::move(gatewayOptions));

    m_reporting = std::make_unique<DeviceReportingRunner>(DeviceReportingRunner::Inputs{
        *m_gatewayApi, m_runtime.storageDirectory(process.paths().appSupport, QStringLiteral("reporting")),
        process.logger(), *m_consentSource, process.clock(), process.scheduler()});
    if (m_telemetryIdentity) {
        // Pairing again or the record loading after the seed: reporting starts over under the new
        // identity (the runner ignores a change that leaves it the same).
        QObject::connect(m_telemetryIdentity.get(), &SingleDeviceLoggingOverrides::changed, m_reporting.get(),
                         [this] { m_reporting->start(telemetryIdentityOf(m_telemetryIdentity.get(), m_runtime)); });
    }
    // This only queues the start, so the runner's current instance may still be null while the
    // parts below are built. They are therefore given the runner, not the instance.
    m_reporting->start(identity);

    m_channels = std::make_unique<ChannelsData>(*m_rpc);
    m_catalog = std::make_unique<catalog::CatalogData>(*m_rpc);
    m_browse = std::make_unique<BrowseState>(BrowseState::Inputs{m_channels->repository(),
                                                                 process.connectivityRestoredEpoch(), process.clock(),
                                                                 process.scheduler(), process.lifecycle()});
    // From here each part takes references to those before it: the programme needs the player,
    // support needs both, health needs support. Moving one up would dereference a null pointer.
    m_player = std::make_unique<DevicePlayer>(
        DevicePlayer::Inputs{process, m_runtime, *m_rpc, *m_gatewayApi, *m_reporting, runtimeParts()});
    m_programme = std::make_unique<DeviceProgramme>(
        DeviceProgramme::Inputs{process, m_runtime, *m_rpc, *m_player, runtimeParts()});
    m_support = std::make_unique<DeviceSupport>(
        DeviceSupport::Inputs{process, m_runtime, *m_gateway, *m_player, *m_programme});
    m_health = std::make_unique<DeviceHealth>(DeviceHealth::Inputs{process, m_runtime, *m_gatewayApi, *m_rpc, *m_gateway,
                                                                   *m_player, *m_reporting, *m_support,
                                                                   *m_telemetryConsent, identity.provenance,
                                                                   identity.ownedHost});
    // The diagnostics callbacks keep this raw pointer. It holds because the remote control that
    // calls them is shut down before health is.
    DeviceHealth *health = m_health.get();
    DeviceRemoteControl::Inputs::Diagnostics diagnostics;
    diagnostics.request = [health] { health->handleRemoteRequest(); };
    diagnostics.forSupport = [health](QString sessionId, UtcTime expiresAt) {
        return health->runForSupport(std::move(sessionId), expiresAt);
    };
    diagnostics.purgeSupport = [health](QString sessionId) { return health->purgeSupportSession(std::move(sessionId)); };
    m_remote = std::make_unique<DeviceRemoteControl>(
        DeviceRemoteControl::Inputs{process, *m_gateway, *m_player, *m_telemetryConsent, identity.provenance,
                                    identity.ownedHost, *m_support, *m_programme, std::move(diagnostics)});
    // The single player's banner belongs to the program, so that its dismissals outlive the scope.
    m_care = std::make_unique<DevicePlaybackCare>(
        DevicePlaybackCare::Inputs{process, *m_gateway, *m_player, *m_programme, m_remote->control(),
                                   [health] { return health->coordinator(); }, m_runtime.logger(),
                                   singleDevice ? &process.playbackIssues() : nullptr});
    // The remote control starts last because it opens the command stream: the first command then
    // finds the programme and health already started.
    m_programme->start();
    m_health->start();
    m_remote->start();
}

// The steps capture pointers to the parts, not to the scope, so they may run only while those
// parts exist. Releasing and reloading the selection return tasks that the caller has to await;
// the others finish at once.
DevicePlaybackSessionSteps DeviceScope::playbackSessionSteps()
{
    DevicePlaybackSessionSteps steps;
    StationPlaybackController *stations = &m_programme->stations();
    NowPlayingController *player = &m_player->nowPlaying();
    PlaybackIssueDisplayController *issues = &m_care->playbackIssues();
    steps.clearStation = [stations] { stations->clearStation(); };
    // Back to the starting options: the whole queue loops and shuffle is off.
    steps.resetPlaybackOptions = [player] {
        player->setLoopAll(true);
        player->setShuffle(false);
    };
    steps.releasePairingSelection = [player] { return player->releasePairingSelection(); };
    steps.resetIssueDisplay = [issues] { issues->reset(); };
    steps.reloadSelection = [player] { return player->reloadSelection(); };
    return steps;
}

Task<> DeviceScope::releaseForUnpair()
{
    m_life.reset();
    DevicePlaybackSessionSteps steps = playbackSessionSteps();
    // The station is let go first, so that it is no longer held while the release of the selection
    // is awaited.
    steps.clearStation();
    steps.resetPlaybackOptions();
    // A failed release must not stop the unpairing: the exception is kept, logged after the
    // handler, and the issue display is still reset.
    std::exception_ptr failure;
    try {
        auto releasing = steps.releasePairingSelection();
        co_await std::move(releasing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logger().warn(QStringLiteral("player.session"), QStringLiteral("the unpaired device's selection was not released"),
                      describeException(failure));
    steps.resetIssueDisplay();
}

// The accessors dereference their part without a check. m_care is the last one build() creates, so
// this one works only after build() has got that far.
DownloadsController &DeviceScope::downloads() const
{
    return m_care->downloads();
}

DeviceAudioDataClear &DeviceScope::audioDataClear() const
{
    return m_care->audioDataClear();
}

PlaybackIssueDisplayController &DeviceScope::playbackIssues() const
{
    return m_care->playbackIssues();
}

StationPlaybackController &DeviceScope::stations() const
{
    return m_programme->stations();
}

OwnSchedule &DeviceScope::ownSchedule() const
{
    return m_programme->ownSchedule();
}

SupportSessionController &DeviceScope::supportSessions() const
{
    return m_support->sessions();
}

SupportPlaybackLifecycle &DeviceScope::supportLifecycle() const
{
    return m_support->lifecycle();
}

// Destruction awaits nothing, so draining and orderly closing happen only if shutdown() was
// awaited before.
DeviceScope::~DeviceScope() = default;

// A failed restart is logged and not passed on, so the caller sees the task complete either way,
// with the new token stored in both cases.
Task<> DeviceScope::replaceToken(QString deviceToken)
{
    m_deviceToken = std::move(deviceToken);
    try {
        auto restarting = m_remote->restartForNewToken();
        co_await std::move(restarting);
    } catch (...) {
        logger().warn(QStringLiteral("gateway.control"), QStringLiteral("the device control did not restart"),
                      describeException(std::current_exception()));
    }
}

Task<> DeviceScope::shutdown(bool unpairing)
{
    m_life.reset();
    // The player first, so that its last play reaches reporting. The browsing state and the
    // catalogue hold no work that outlives them. Reporting drains its outboxes (bounded) while
    // the gateway is still up; then the gateway releases its stream.
    // The remote control first: no command may reach the player while it stops. Then health
    // diagnostics (their runs read the player, support's clock and reporting), support sessions
    // and the programme, which would otherwise still drive the player.
    co_await m_remote->shutdown(unpairing);
    // The care object holds references to the player and programme and a callback into health, so
    // it closes before all three.
    m_care->shutdown();
    co_await m_health->shutdown();
    // Health was built with a reference to support, so support may close only after the
    // diagnostics have ended.
    m_support->shutdown();
    // Awaited before the player's shutdown, because stopping the evaluator and the station
    // controller needs the player still up.
    co_await m_programme->shutdown();
    co_await m_player->shutdown();
    co_await m_reporting->shutdown();
    // The remote control left the gateway's stream open when it closed; it is released here, after
    // reporting has sent what it could.
    co_await m_gateway->shutdown();
}

} // namespace qavi
